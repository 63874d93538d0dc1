#include "quillet/PidBuffer.h"

#include "tamber/Mutex.h"

#include <cerrno>
#include <csignal>
#include <syslog.h>

namespace quillet {

namespace {

bool inTable(int link)
{
    return link >= 0 && link < numLinks;
}

} // namespace

PidBuffer::PidBuffer()
{
    if (pthread_mutex_init(&mutex, nullptr) != 0)
        syslog(LOG_ERR, "Error in mutex init");
    pthread_cond_init(&filed, nullptr);
    pthread_mutex_init(&queueMutex, nullptr);
    pthread_cond_init(&looked, nullptr);
    for (auto& s : slots)
        s = freeSlot;
    for (auto& b : spawning)
        b = false;
    for (auto& n : stops)
        n = 0;
    for (auto& n : unlooked)
        n = 0;
    for (auto& w : waiting)
        w = false;
    for (auto& p : bundlePids)
        p = 0;
}

PidBuffer::~PidBuffer()
{
    pthread_cond_destroy(&looked);
    pthread_mutex_destroy(&queueMutex);
    pthread_cond_destroy(&filed);
    if (pthread_mutex_destroy(&mutex) != 0)
        syslog(LOG_ERR, "Error in mutex destroy");
}

int PidBuffer::findPid(int pid)
{
    // A pid may have been given again: the process that runs now is the one it names,
    // before any whose end was reaped (whose slot still waits for its LCP down).
    const auto find = [this, pid] {
        int ended = -1;
        for (int link = 0; link < numLinks; ++link) {
            if (slots[link].pid != pid)
                continue;
            if (!slots[link].reaped)
                return link;
            if (ended < 0)
                ended = link;
        }
        return ended;
    };
    int link = find();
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
    return slots[link].pid > 0 && !slots[link].reaped;
}

bool PidBuffer::setPid(int link, int pid, int unit)
{
    if (!inTable(link))
        return false;
    Tamber::PthreadLock lock(mutex);
    slots[link].pid = pid;
    slots[link].bundleId = unit;
    slots[link].reaped = false;
    return true;
}

pid_t PidBuffer::spawnAndFile(int link, int unit, const std::function<pid_t()>& spawn, int stopsSeen)
{
    unsigned long ticket = 0;
    {
        Tamber::PthreadLock lock(mutex);
        if (stopsSeen != -1 && inTable(link) && stops[link] != stopsSeen)
            return 0;
        ticket = ++lastSpawn;
        spawnsUnderWay.insert(ticket);
        if (inTable(link))
            spawning[link] = true;
    }
    pid_t pid = -1;
    try {
        pid = spawn();
    } catch (...) { // out of memory: no spawn, and the ticket must still go
    }
    Tamber::PthreadLock lock(mutex);
    if (inTable(link)) {
        if (pid > 0) {
            slots[link].pid = pid;
            slots[link].bundleId = unit;
            slots[link].reaped = false;
        }
        spawning[link] = false;
    }
    spawnsUnderWay.erase(ticket);
    pthread_cond_broadcast(&filed);
    return pid;
}

int PidBuffer::pidToSignal(int link, int& recorded)
{
    recorded = -1;
    if (!inTable(link))
        return -1;
    {
        Tamber::PthreadLock queued(queueMutex);
        while (unlooked[link] > 0 && !waiting[link])
            pthread_cond_wait(&looked, &queueMutex);
    }
    Tamber::PthreadLock lock(mutex);
    while (spawning[link])
        pthread_cond_wait(&filed, &mutex);
    ++stops[link];
    recorded = slots[link].pid;
    if (slots[link].pid <= 0 || slots[link].reaped)
        return -1;
    return slots[link].pid;
}

int PidBuffer::stopCount(int link)
{
    return inTable(link) ? stops[link].load() : 0;
}

void PidBuffer::startQueued(int link)
{
    if (!inTable(link))
        return;
    Tamber::PthreadLock lock(queueMutex);
    ++unlooked[link];
}

void PidBuffer::startLooked(int link, bool waits)
{
    if (!inTable(link))
        return;
    Tamber::PthreadLock lock(queueMutex);
    if (unlooked[link] > 0)
        --unlooked[link];
    waiting[link] = waits;
    pthread_cond_broadcast(&looked);
}

void PidBuffer::startWaitOver(int link)
{
    if (!inTable(link))
        return;
    Tamber::PthreadLock lock(queueMutex);
    waiting[link] = false;
    pthread_cond_broadcast(&looked);
}

int PidBuffer::signalRunning(int pid, int signal)
{
    if (pid <= 0)
        return ESRCH;
    Tamber::PthreadLock lock(mutex);
    for (const auto& s : slots) {
        if (s.pid == pid && !s.reaped)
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
    const int bundle = slots[link].bundleId;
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
        if (slots[link].pid == pid && !slots[link].reaped) {
            slots[link].reaped = true;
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
    Slot& s = slots[link];
    if (s.pid != pid)
        return Outcome::NotHolder;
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
    return slots[link];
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
    static PidBuffer* table = new PidBuffer;
    return *table;
}

} // namespace quillet
