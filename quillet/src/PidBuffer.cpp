/*
 * Tracks, for each PPP link, the pppd started on it, and for each bundle, the pid that last
 * reported IPCP, all behind one pthread mutex. Starts go through spawnAndFile, which numbers each
 * spawn so that a lookup by pid that arrives before its spawn is filed can wait for it. A stop
 * calls pidToSignal, which waits for queued starts to be looked at and for spawns to finish, then
 * raises the link's stop count so that starts queued earlier are withdrawn. A slot is freed only
 * after both its process end and its LCP down reach removePid; markReaped flags the end in
 * between.
 */
#include "quillet/PidBuffer.h"

#include "tamber/Mutex.h"

#include <cerrno>
#include <csignal>
#include <syslog.h>

namespace quillet {

namespace {

// Methods taking a link call this before locking; -1 or numLinks gives false.
bool inTable(int link)
{
    return link >= 0 && link < numLinks;
}

// A started pppd takes its link's slot; with the lock held.
void file(PidBuffer::Slot& s, int pid, int unit)
{
    s.pid = pid;
    s.bundleId = unit;
    // Overwrites whatever the slot held, including an ended pppd whose LCP down has not come yet.
    s.reaped = false;
}

} // namespace

PidBuffer::PidBuffer()
{
    if (pthread_mutex_init(&mutex, nullptr) != 0)
        syslog(LOG_ERR, "Error in mutex init");
    pthread_cond_init(&filed, nullptr);
    pthread_cond_init(&looked, nullptr);
    for (auto& p : bundlePids)
        p = 0;
}

PidBuffer::~PidBuffer()
{
    pthread_cond_destroy(&looked);
    pthread_cond_destroy(&filed);
    if (pthread_mutex_destroy(&mutex) != 0)
        syslog(LOG_ERR, "Error in mutex destroy");
}

// Called with the mutex held, since it may wait on filed; -1 when no slot names the pid even after
// waiting.
int PidBuffer::findPid(int pid)
{
    // A pid may have been given again: the process that runs now is the one it names,
    // before any whose end was reaped (whose slot still waits for its LCP down).
    const auto find = [this, pid] {
        int ended = -1;
        for (int link = 0; link < numLinks; ++link) {
            if (links[link].slot.pid != pid)
                continue;
            if (!links[link].slot.reaped)
                return link;
            if (ended < 0)
                ended = link;
        }
        return ended;
    };
    int link = find();
    // Found, or nothing is being spawned that could still file it, so there is no wait.
    if (link >= 0 || spawnsUnderWay.empty())
        return link;
    // A pppd may report before its spawn has been filed: wait for the spawns under way now.
    const unsigned long seen = lastSpawn;
    while (!spawnsUnderWay.empty() && *spawnsUnderWay.begin() <= seen)
        pthread_cond_wait(&filed, &mutex);
    return find();
}

int PidBuffer::getLinkNumber(const int& pid)
{
    // Non-positive pids never match; numLinks stands for unknown.
    if (pid <= 0)
        return numLinks;
    Tamber::PthreadLock lock(mutex);
    const int link = findPid(pid);
    return link >= 0 ? link : numLinks;
}

int PidBuffer::getBundleId(int pid)
{
    if (pid <= 0)
        return numBundles;
    Tamber::PthreadLock lock(mutex);
    for (int bundle = 0; bundle < numBundles; ++bundle) {
        if (bundlePids[bundle] == pid)
            return bundle;
    }
    return numBundles;
}

bool PidBuffer::holdsRunning(int link)
{
    if (!inTable(link))
        return false;
    Tamber::PthreadLock lock(mutex);
    const Slot& s = links[link].slot;
    return s.pid > 0 && !s.reaped;
}

bool PidBuffer::setPid(int link, int pid, int unit)
{
    if (!inTable(link))
        return false;
    Tamber::PthreadLock lock(mutex);
    file(links[link].slot, pid, unit);
    return true;
}

// Returns 0 when a stop came after the caller read stopsSeen (-1 skips this check), -1 when the
// spawn failed, else the new pid. E.g. stopsSeen 2 while stops is 3 gives 0 and nothing is
// spawned.
pid_t PidBuffer::spawnAndFile(int link, int unit, const std::function<pid_t()>& spawn, int stopsSeen)
{
    unsigned long ticket = 0;
    {
        Tamber::PthreadLock lock(mutex);
        if (stopsSeen != -1 && inTable(link) && links[link].stops != stopsSeen)
            return 0;
        ticket = ++lastSpawn;
        spawnsUnderWay.insert(ticket);
        if (inTable(link))
            links[link].spawning = true;
    }
    pid_t pid = -1;
    try {
        // Runs unlocked, so lookups and other links are not held up by the fork.
        pid = spawn();
    } catch (...) { // out of memory: no spawn, and the ticket must still go
    }
    Tamber::PthreadLock lock(mutex);
    if (inTable(link)) {
        if (pid > 0)
            file(links[link].slot, pid, unit);
        links[link].spawning = false;
    }
    // Done on every path, failure included, or findPid and pidToSignal waiters would block for
    // good.
    spawnsUnderWay.erase(ticket);
    pthread_cond_broadcast(&filed);
    return pid;
}

// recorded gets the slot's pid even when it is ended or empty (-1 only for a bad link); the return
// is the pid to signal, or -1 when none runs.
int PidBuffer::pidToSignal(int link, int& recorded)
{
    recorded = -1;
    if (!inTable(link))
        return -1;
    Tamber::PthreadLock lock(mutex);
    Link& l = links[link];
    // A queued start not yet looked at could still spawn; one already polling a held tty (waiting)
    // would block this for good, so the wait stops there.
    while (l.unlooked > 0 && !l.waiting)
        pthread_cond_wait(&looked, &mutex);
    while (l.spawning)
        pthread_cond_wait(&filed, &mutex);
    // Raising the count withdraws every start that recorded an older value.
    ++l.stops;
    recorded = l.slot.pid;
    if (l.slot.pid <= 0 || l.slot.reaped)
        return -1;
    return l.slot.pid;
}

int PidBuffer::stopCount(int link)
{
    return inTable(link) ? links[link].stops.load() : 0;
}

void PidBuffer::startQueued(int link)
{
    if (!inTable(link))
        return;
    Tamber::PthreadLock lock(mutex);
    ++links[link].unlooked;
}

void PidBuffer::startLooked(int link, bool waits)
{
    if (!inTable(link))
        return;
    Tamber::PthreadLock lock(mutex);
    Link& l = links[link];
    if (l.unlooked > 0)
        --l.unlooked;
    l.waiting = waits;
    pthread_cond_broadcast(&looked);
}

void PidBuffer::startWaitOver(int link)
{
    if (!inTable(link))
        return;
    Tamber::PthreadLock lock(mutex);
    links[link].waiting = false;
    pthread_cond_broadcast(&looked);
}

int PidBuffer::signalRunning(int pid, int signal)
{
    if (pid <= 0)
        return ESRCH;
    // The kill happens under the lock, so markReaped cannot flag the pid between the check and the
    // signal.
    Tamber::PthreadLock lock(mutex);
    for (const Link& l : links) {
        if (l.slot.pid == pid && !l.slot.reaped)
            return ::kill(pid, signal) == 0 ? 0 : errno;
    }
    return ESRCH;
}

bool PidBuffer::noteIpcpReport(int pid)
{
    if (pid <= 0)
        return false;
    Tamber::PthreadLock lock(mutex);
    const int link = findPid(pid);
    if (link < 0)
        return false;
    // bundleId is the unit filed with the spawn; a unit outside 0..numBundles-1 records nothing.
    const int bundle = links[link].slot.bundleId;
    if (bundle < 0 || bundle >= numBundles)
        return false;
    bundlePids[bundle] = pid;
    return true;
}

int PidBuffer::markReaped(int pid)
{
    if (pid <= 0)
        return numLinks;
    Tamber::PthreadLock lock(mutex);
    for (int link = 0; link < numLinks; ++link) {
        Slot& s = links[link].slot;
        if (s.pid == pid && !s.reaped) {
            s.reaped = true;
            return link;
        }
    }
    return numLinks;
}

PidBuffer::Outcome PidBuffer::removePid(int link, int pid, Side side)
{
    if (!inTable(link) || pid <= 0)
        return Outcome::NotHolder;
    Tamber::PthreadLock lock(mutex);
    Slot& s = links[link].slot;
    if (s.pid != pid)
        return Outcome::NotHolder;
    // E.g. ProcessEnd on a slot already at LCP_DOWN_SEEN frees it; on a slot with neither side
    // seen it records PROCESS_ENDED and returns Waiting.
    const int otherSideSeen = side == Side::ProcessEnd ? LCP_DOWN_SEEN : PROCESS_ENDED;
    if (s.state == otherSideSeen) {
        s = freeSlot;
        return Outcome::Freed;
    }
    s.state = side == Side::ProcessEnd ? PROCESS_ENDED : LCP_DOWN_SEEN;
    return Outcome::Waiting;
}

PidBuffer::Slot PidBuffer::slot(int link)
{
    if (!inTable(link))
        return freeSlot;
    Tamber::PthreadLock lock(mutex);
    return links[link].slot;
}

int PidBuffer::bundlePid(int bundle)
{
    if (bundle < 0 || bundle >= numBundles)
        return 0;
    Tamber::PthreadLock lock(mutex);
    return bundlePids[bundle];
}

PidBuffer& pidBuffer()
{
    // Allocated once and never deleted, so threads still running at exit can use it.
    static PidBuffer* table = new PidBuffer;
    return *table;
}

} // namespace quillet
