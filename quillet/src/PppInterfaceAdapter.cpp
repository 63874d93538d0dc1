/*
 * Starts and stops pppd processes for PPP links. startPppd builds the pppd command line and hands
 * the start to the Starter queue, whose detached threads retry while the link's tty is held; only
 * when no thread can be made does it check the tty once and start right away. Each start writes
 * the option file from the link info and spawns through pidBuffer, which files the pid and lets a
 * later stop withdraw the start. Jobs of one link run in queue order, and a job's lock deadline
 * runs from when it became first. Stops use sendSighup or terminateProcess, which escalates to
 * SIGTERM and SIGKILL.
 */
#include "quillet/PppInterfaceAdapter.h"

#include "ChildProcess.h"
#include "daemon/NumberReader.h"
#include "quillet/ExitWatcher.h"
#include "quillet/PidBuffer.h"
#include "tamber/Thread.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace quillet {

PppInterfaceAdapter* PppInterfaceAdapter::iSelf = nullptr;

PppInterfaceAdapter::Paths& PppInterfaceAdapter::paths()
{
    // Never destroyed: start threads may still read it while the process ends.
    static Paths* p = new Paths;
    return *p;
}

PppInterfaceAdapter* PppInterfaceAdapter::instance()
{
    if (iSelf == nullptr)
        iSelf = new PppInterfaceAdapter;
    return iSelf;
}

std::string PppInterfaceAdapter::optionFilePath(int link)
{
    // E.g. link 3 gives paths().options followed by "3"; lock paths are built the same way.
    return paths().options + std::to_string(link);
}

std::string PppInterfaceAdapter::lockFilePath(int link)
{
    return paths().lock + std::to_string(link);
}

std::string PppInterfaceAdapter::extractIpAddr(uint32_t address)
{
    // Most significant byte first: 0xC0A80101 gives 192.168.1.1.
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

int PppInterfaceAdapter::getParamsStr(ppp_link_info_t* info, std::ostringstream& params)
{
    // Numbers through unsigned so that 8-bit fields print as numbers.
    const auto line = [&params](const std::string& text) { params << text << " \n"; };
    const auto number = [&line](const std::string& key, unsigned long value) {
        line(key + " " + std::to_string(value));
    };
    line("noauth");
    line("sync");
    line("novj");
    number("lcp-max-configure", info->lcpMaxConfigure);
    line("passive");
    line("nopersist");
    line("nodetach");
    line("nolog");
    number("ipcp-restart", info->ipcpRestart);
    number("lcp-restart", info->lcpRestart);
    number("lcp-echo-interval", info->lcpEchoInterval);
    number("lcp-echo-failure", info->lcpEchoFailure);
    number("maxfail", info->maxfail);

    // Multiclass multilink also gets multilink; other link types get neither line.
    if (info->linkType == PPP_LINK_MULTICLASS_MULTILINK) {
        line("multilink");
        line("multiclass");
        number("mcnoclass", info->mcNoClass);
    } else if (info->linkType == PPP_LINK_MULTILINK) {
        line("multilink");
    }

    // With the endpoint flag set but a class other than endpointClassIp, no endpoint line is
    // written at all.
    if ((info->flags & PPP_FLAG_ENDPOINT) == 0)
        line("noendpoint");
    else if (info->endpointClass == endpointClassIp)
        line("endpoint " + std::to_string(endpointClassIp) + ":" + extractIpAddr(info->localIpAddr));

    if ((info->flags & PPP_FLAG_PFC) == 0)
        line("nopcomp");
    if ((info->flags & PPP_FLAG_ACFC) == 0)
        line("noaccomp");
    // An mru or mrru of 0 leaves pppd's own default.
    if (info->mru != 0)
        number("mru", info->mru);
    if (info->mrru != 0)
        number("mrru", info->mrru);
    if ((info->flags & PPP_FLAG_MAGIC) == 0)
        line("nomagic");
    if ((info->flags & PPP_FLAG_SHORT_SEQ) != 0)
        line("mpshortseq ");
    else
        line("nompshortseq");
    if ((info->flags & PPP_FLAG_DEFAULT_ASYNCMAP) != 0)
        line("default-asyncmap");
    number("unit", info->unit);
    // Compression parameters are written only when iphcEnable is exactly 1.
    if (info->iphcEnable == 1) {
        line("iphc");
        number("tcp_space", info->tcpSpace);
        number("non_tcp_space", info->nonTcpSpace);
        number("max_period", info->maxPeriod);
        number("max_time", info->maxTime);
        number("max_header", info->maxHeader);
    }
    return 0;
}

int PppInterfaceAdapter::createOptionFile(std::ostringstream& params, const int& link)
{
    const std::string path = optionFilePath(link);
    // O_TRUNC replaces the options left by an earlier start of the link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        syslog(LOG_ERR, "Failed to open pppd option file %s: %s", path.c_str(), strerror(errno));
        return OPTION_FILE_FAILED;
    }
    const std::string text = params.str();
    size_t written = 0;
    int error = 0;
    // Loops over short writes and EINTR; a write of 0 bytes ends the loop with EIO so it cannot
    // spin.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        written += static_cast<size_t>(n);
    }
    // A close failure counts only when the writes succeeded, so the first error is the one logged.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        syslog(LOG_ERR, "Failed to write pppd option file %s: %s", path.c_str(), strerror(error));
        return OPTION_FILE_FAILED;
    }
    return 0;
}

int PppInterfaceAdapter::getCmdStr(ppp_link_info_t* info, std::vector<std::string>& argv)
{
    const Paths& p = paths();
    // On a negative link, argv still holds just the pppd path.
    argv.clear();
    argv.push_back(p.pppd);
    if (info->link_number < 0)
        return INVALID_LINK;
    const std::string link = std::to_string(info->link_number);
    // E.g. link 2 gives: pppd, tty path + "2", an optional "a.b.c.d:" local address (omitted when
    // it is 0), file <options>2, plugin <plugin>, debug, logfile <logfile>2.log.
    argv.push_back(p.tty + link);
    if (info->localIpAddr != 0)
        argv.push_back(extractIpAddr(info->localIpAddr) + ":");
    argv.insert(argv.end(), {"file", optionFilePath(info->link_number), "plugin", p.plugin, "debug", "logfile",
                             p.logfile + link + ".log"});
    return 0;
}

PppInterfaceAdapter::Tty PppInterfaceAdapter::ttyLock(int link, int& owner)
{
    owner = 0;
    const int fd = ::open(lockFilePath(link).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Only a missing lock file means free; any other open error counts as held.
    if (fd < 0)
        return errno == ENOENT ? Tty::Free : Tty::Held;
    char text[32];
    const ssize_t n = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    // Empty (being written) or not a pid as pppd writes it: held, for all we know.
    if (n <= 0)
        return Tty::Held;
    // Accepted only when the text is a positive number followed by nothing but spaces and
    // newlines, e.g. "1234\n" gives owner 1234; anything else counts as held.
    const std::string_view content(text, static_cast<size_t>(n));
    size_t end = 0;
    const int pid = common::utility::readInt(content, common::utility::Overflow::Zero, &end);
    while (end != 0 && end < content.size() && (content[end] == ' ' || content[end] == '\n'))
        ++end;
    if (end == 0 || end != content.size() || pid <= 0)
        return Tty::Held;
    owner = pid;
    // Signal 0 only probes: a live process, or one we may not signal (EPERM), keeps the lock held;
    // only ESRCH makes it stale.
    if (::kill(owner, 0) == 0 || errno != ESRCH)
        return Tty::Held;
    return Tty::Stale;
}

int PppInterfaceAdapter::writeOptionFile(ppp_link_info_t& info)
{
    std::ostringstream params;
    getParamsStr(&info, params);
    return createOptionFile(params, info.link_number);
}

int PppInterfaceAdapter::launch(ppp_link_info_t& info, const std::vector<std::string>& argv, int* pid, int stopsSeen)
{
    // Only now, the waits over: a pppd of the link that still runs reads its own.
    const int written = writeOptionFile(info);
    if (written != 0)
        return written;
    *pid = pidBuffer().spawnAndFile(info.link_number, info.unit, [&argv] { return spawnProcess(argv, false); },
                                    stopsSeen);
    // A withdrawn start (pid 0) also returns STARTED; callers tell it apart by the pid.
    return *pid == -1 ? FORK_FAILED : STARTED;
}

int PppInterfaceAdapter::startPppd(ppp_link_info_t* info, int* pid)
{
    *pid = -1;
    std::vector<std::string> argv;
    const int result = getCmdStr(info, argv);
    if (result != 0)
        return result;
    // Queued: STARTED with *pid still -1, as the pid is known only once a start thread spawns.
    if (Starter::instance().add(*info, argv))
        return STARTED;
    // No start thread: start here, but never wait in the main loop.
    const int link = info->link_number;
    int owner = 0;
    // A running pppd of the link counts as holding the tty before its lock file is even read.
    const Tty tty = pidBuffer().holdsRunning(link) ? Tty::Held : ttyLock(link, owner);
    if (tty == Tty::Held)
        return TTY_LOCKED;
    if (tty == Tty::Stale)
        logStale(link, owner);
    return launch(*info, argv, pid);
}

void PppInterfaceAdapter::logStale(int link, int owner)
{
    syslog(LOG_WARNING, "Stale tty lock %s of pid %d, not waiting for it", lockFilePath(link).c_str(), owner);
}

PppInterfaceAdapter::Starter& PppInterfaceAdapter::Starter::instance()
{
    // Never destroyed: its thread may still run while the process ends.
    static Starter* starter = new Starter;
    return *starter;
}

bool PppInterfaceAdapter::Starter::add(const ppp_link_info_t& info, const std::vector<std::string>& argv)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Tops the pool up to workers threads on each add, so threads that ended are replaced; a
    // failed create stops trying for this call.
    while (threads_ < workers) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, body, this) != 0) {
            syslog(LOG_ERR, "Unable to create thread");
            break;
        }
        pthread_detach(thread);
        ++threads_;
    }
    if (threads_ == 0)
        return false;
    const int link = info.link_number;
    // The stop count is read now: a stop of the link after this and before the spawn withdraws the
    // job.
    Job job{info, argv, pidBuffer().stopCount(link), false, false, Clock::now() + paths().lockWait, {}, ++lastId_};
    for (const auto& earlier : jobs_) {
        if (earlier.info.link_number == link)
            job.deadline = Clock::time_point::max(); // set once the earlier ones are done
    }
    // Counted as queued, so a stop waits until a thread has looked at it.
    pidBuffer().startQueued(link);
    jobs_.push_back(std::move(job));
    changed_.notify_one();
    return true;
}

void* PppInterfaceAdapter::Starter::body(void* self)
{
    Starter* starter = static_cast<Starter*>(self);
    Tamber::runThreadBody("pppd-start", [starter] { starter->run(); });
    // Only a failure of the queue's own lock ends it: this thread no longer counts, and
    // the next start makes another.
    std::lock_guard<std::mutex> lock(starter->mutex_);
    --starter->threads_;
    return nullptr;
}

PppInterfaceAdapter::Starter::Job* PppInterfaceAdapter::Starter::due(Clock::time_point now,
                                                                     Clock::time_point& next)
{
    next = Clock::time_point::max();
    for (auto j = jobs_.begin(); j != jobs_.end(); ++j) {
        const int link = j->info.link_number;
        // Only the earliest job of each link is considered, which keeps a link's starts in queue
        // order.
        if (std::any_of(jobs_.begin(), j, [link](const Job& earlier) { return earlier.info.link_number == link; }))
            continue; // not the first of its link
        if (j->working)
            continue;
        // Due when never tried or when its poll time has passed; otherwise its retry time may
        // become the next wake-up.
        if (!j->looked || j->nextLook <= now)
            return &*j;
        next = std::min(next, j->nextLook);
    }
    return nullptr;
}

void PppInterfaceAdapter::Starter::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        Clock::time_point next;
        Job* job = due(Clock::now(), next);
        if (job == nullptr) {
            // No job to retry later: sleep until the queue changes.
            if (next == Clock::time_point::max())
                changed_.wait(lock);
            else
                changed_.wait_until(lock, next);
            continue;
        }
        // working keeps other threads from taking this job while the lock is dropped.
        job->working = true;
        const unsigned long id = job->id;
        const int link = job->info.link_number;
        const bool firstLook = !job->looked;
        lock.unlock();
        const bool finished = attempt(*job); // the job stays where it is while a thread has it
        // A stop of the link waits for this, whatever became of the start.
        if (firstLook)
            pidBuffer().startLooked(link, !finished);
        else if (finished)
            pidBuffer().startWaitOver(link);
        lock.lock();
        // Found again by id, as jobs may have been added or erased meanwhile.
        const auto it = std::find_if(jobs_.begin(), jobs_.end(), [id](const Job& j) { return j.id == id; });
        if (!finished) {
            it->working = false;
            it->looked = true;
            // Unfinished means the tty was held before the deadline: try again after lockPoll.
            it->nextLook = Clock::now() + paths().lockPoll;
        } else {
            // The next start of the link is the first now: its wait begins.
            const auto following = std::find_if(std::next(it), jobs_.end(),
                                                [link](const Job& j) { return j.info.link_number == link; });
            if (following != jobs_.end())
                following->deadline = Clock::now() + paths().lockWait;
            jobs_.erase(it);
        }
        changed_.notify_all();
    }
}

bool PppInterfaceAdapter::Starter::attempt(const Job& job) noexcept
{
    // Whatever the start throws, the job is done with: a job left in progress would keep
    // every later start of its link, and the stop's look-up, waiting for ever.
    try {
        return work(job);
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "Failed to start pppd for link %d: %s", job.info.link_number, e.what());
    } catch (...) {
        syslog(LOG_ERR, "Failed to start pppd for link %d: %s", job.info.link_number, "unknown exception");
    }
    // Reached only after an exception, which is logged and ends the job.
    return true;
}

bool PppInterfaceAdapter::Starter::work(const Job& job)
{
    const int link = job.info.link_number;
    const auto withdrawn = [link] {
        syslog(LOG_INFO, "Start of pppd for link %d withdrawn by a stop command", link);
        return true;
    };
    // Withdrawn while it waited: the tty no longer matters.
    if (job.stopsSeen != pidBuffer().stopCount(link))
        return withdrawn();
    // A pppd of the link that has not ended holds its tty, whether or not it has locked it
    // yet: another would end at once for a tty it cannot lock, taking its place in the slot.
    int owner = 0;
    const Tty tty = pidBuffer().holdsRunning(link) ? Tty::Held : ttyLock(link, owner);
    if (tty == Tty::Held) {
        // Held before the deadline: not finished, so it is polled again; after the deadline the
        // start is given up.
        if (Clock::now() < job.deadline)
            return false;
        syslog(LOG_ERR, "Failed to start pppd for link %d: %s", link, "tty still locked");
        return true;
    }
    if (tty == Tty::Stale)
        logStale(link, owner);
    ppp_link_info_t info = job.info;
    int pid = -1;
    const int result = PppInterfaceAdapter::instance()->launch(info, job.argv, &pid, job.stopsSeen);
    if (result == OPTION_FILE_FAILED)
        syslog(LOG_ERR, "Failed to start pppd for link %d: %s", link, "option file not written");
    else if (result == FORK_FAILED)
        syslog(LOG_ERR, "Failed to start pppd for link %d: %s", link, "fork failed");
    else if (pid == 0)
        return withdrawn();
    else
        watchPppd(pid, link, info.unit);
    return true;
}

bool PppInterfaceAdapter::sendSighup(int pid)
{
    if (pid <= 0)
        return false;
    // Signals only a pid filed in an unreaped slot; a pid with no running slot counts as done
    // (ESRCH).
    const int error = pidBuffer().signalRunning(pid, SIGHUP);
    return error == 0 || error == ESRCH;
}

bool PppInterfaceAdapter::terminateProcess(int pid, int signal)
{
    if (pid <= 0)
        return false;
    if (::kill(pid, signal) != 0)
        return errno == ESRCH;
    const auto gone = [pid] { return ::kill(pid, 0) != 0; };
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (gone())
        return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A failing SIGTERM is taken as the process being gone.
    if (::kill(pid, SIGTERM) != 0)
        return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (gone())
        return true;
    // Last resort after about a second; true if SIGKILL was sent or the process was already gone.
    return ::kill(pid, SIGKILL) == 0 || errno == ESRCH;
}

} // namespace quillet
