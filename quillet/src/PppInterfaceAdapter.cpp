#include "quillet/PppInterfaceAdapter.h"

#include "quillet/ChildProcess.h"
#include "quillet/PidBuffer.h"
#include "quillet/QuilletService.h"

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
    return paths().options + std::to_string(link);
}

std::string PppInterfaceAdapter::lockFilePath(int link)
{
    return paths().lock + std::to_string(link);
}

std::string PppInterfaceAdapter::extractIpAddr(uint32_t address)
{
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

    if (info->linkType == PPP_LINK_MULTICLASS_MULTILINK) {
        line("multilink");
        line("multiclass");
        number("mcnoclass", info->mcNoClass);
    } else if (info->linkType == PPP_LINK_MULTILINK) {
        line("multilink");
    }

    if ((info->flags & PPP_FLAG_ENDPOINT) == 0)
        line("noendpoint");
    else if (info->endpointClass == endpointClassIp)
        line("endpoint " + std::to_string(endpointClassIp) + ":" + extractIpAddr(info->localIpAddr));

    if ((info->flags & PPP_FLAG_PFC) == 0)
        line("nopcomp");
    if ((info->flags & PPP_FLAG_ACFC) == 0)
        line("noaccomp");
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
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        syslog(LOG_ERR, "Failed to open pppd option file %s: %s", path.c_str(), strerror(errno));
        return OPTION_FILE_FAILED;
    }
    const std::string text = params.str();
    size_t written = 0;
    int error = 0;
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
    argv.clear();
    argv.push_back(p.pppd);
    if (info->link_number < 0)
        return INVALID_LINK;
    const std::string link = std::to_string(info->link_number);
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
    if (fd < 0)
        return errno == ENOENT ? Tty::Free : Tty::Held;
    char text[32];
    const ssize_t n = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    // Empty (being written) or not a pid as pppd writes it: held, for all we know.
    if (n <= 0)
        return Tty::Held;
    text[n] = '\0';
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(text, &end, 10);
    while (end != text && (*end == ' ' || *end == '\n'))
        ++end;
    if (end == text || *end != '\0' || errno != 0 || pid <= 0 || pid > INT_MAX)
        return Tty::Held;
    owner = static_cast<int>(pid);
    if (::kill(owner, 0) == 0 || errno != ESRCH)
        return Tty::Held;
    return Tty::Stale;
}

int PppInterfaceAdapter::launch(ppp_link_info_t& info, const std::vector<std::string>& argv, int* pid, int stopsSeen)
{
    std::ostringstream params;
    getParamsStr(&info, params);
    const int written = createOptionFile(params, info.link_number);
    if (written != 0)
        return written;
    *pid = pidBuffer().spawnAndFile(info.link_number, info.unit, [&argv] { return spawnProcess(argv, false); },
                                    stopsSeen);
    return *pid == -1 ? FORK_FAILED : STARTED;
}

int PppInterfaceAdapter::startPppd(ppp_link_info_t* info, int* pid)
{
    *pid = -1;
    std::vector<std::string> argv;
    const int result = getCmdStr(info, argv);
    if (result != 0)
        return result;
    // A start waits behind the waiting starts of its link, and for a tty that a running
    // process holds (pppd of an earlier run of this link may still be ending).
    TtyWaiter& waiter = TtyWaiter::instance();
    if (!waiter.hasWaiting(info->link_number)) {
        int owner = 0;
        const Tty tty = ttyLock(info->link_number, owner);
        if (tty != Tty::Held) {
            if (tty == Tty::Stale)
                logStale(info->link_number, owner);
            return launch(*info, argv, pid);
        }
    }
    return waiter.add(*info, argv) ? STARTED : TTY_LOCKED;
}

void PppInterfaceAdapter::logStale(int link, int owner)
{
    syslog(LOG_WARNING, "Stale tty lock %s of pid %d, not waiting for it", lockFilePath(link).c_str(), owner);
}

PppInterfaceAdapter::TtyWaiter& PppInterfaceAdapter::TtyWaiter::instance()
{
    // Never destroyed: its thread may still run while the process ends.
    static TtyWaiter* waiter = new TtyWaiter;
    return *waiter;
}

bool PppInterfaceAdapter::TtyWaiter::hasWaiting(int link)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& w : waiting_) {
        if (w.info.link_number == link)
            return true;
    }
    return false;
}

bool PppInterfaceAdapter::TtyWaiter::add(const ppp_link_info_t& info, const std::vector<std::string>& argv)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
        pthread_t thread;
        started_ = pthread_create(&thread, nullptr, body, this) == 0;
        if (!started_) {
            syslog(LOG_ERR, "Unable to create thread");
            return false;
        }
        pthread_detach(thread);
    }
    Waiting w{info, argv, pidBuffer().stopCount(info.link_number), Clock::now() + paths().lockWait, ++lastId_};
    for (const auto& earlier : waiting_) {
        if (earlier.info.link_number == info.link_number)
            w.deadline = Clock::time_point::max(); // set when the earlier ones are done
    }
    waiting_.push_back(std::move(w));
    changed_.notify_all();
    return true;
}

void* PppInterfaceAdapter::TtyWaiter::body(void* self)
{
    static_cast<TtyWaiter*>(self)->run();
    return nullptr;
}

void PppInterfaceAdapter::TtyWaiter::run()
{
    for (;;) {
        // The first waiting start of each link, looked at without the lock held.
        std::vector<Waiting> heads;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (waiting_.empty())
                changed_.wait(lock, [this] { return !waiting_.empty(); });
            else
                changed_.wait_for(lock, paths().lockPoll);
            for (const auto& w : waiting_) {
                bool first = true;
                for (const auto& h : heads)
                    first = first && h.info.link_number != w.info.link_number;
                if (first)
                    heads.push_back(w);
            }
        }
        for (auto& h : heads) {
            if (tryStart(h))
                done(h.id);
        }
    }
}

bool PppInterfaceAdapter::TtyWaiter::tryStart(Waiting& w)
{
    const int link = w.info.link_number;
    int owner = 0;
    const Tty tty = ttyLock(link, owner);
    if (tty == Tty::Held) {
        if (Clock::now() < w.deadline)
            return false;
        syslog(LOG_ERR, "Failed to start pppd for link %d: %s", link, "tty still locked");
        return true;
    }
    if (tty == Tty::Stale)
        logStale(link, owner);
    int pid = -1;
    const int result = PppInterfaceAdapter::instance()->launch(w.info, w.argv, &pid, w.stopsSeen);
    if (result == OPTION_FILE_FAILED)
        syslog(LOG_ERR, "Failed to start pppd for link %d: %s", link, "option file not written");
    else if (result == FORK_FAILED)
        syslog(LOG_ERR, "Failed to start pppd for link %d: %s", link, "fork failed");
    else if (pid == 0)
        syslog(LOG_INFO, "Start of pppd for link %d withdrawn by a stop command", link);
    else
        watchPppd(pid, link, w.info.unit);
    return true;
}

void PppInterfaceAdapter::TtyWaiter::done(unsigned long id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->id != id)
            continue;
        const int link = it->info.link_number;
        it = waiting_.erase(it);
        for (; it != waiting_.end(); ++it) {
            if (it->info.link_number == link) {
                it->deadline = Clock::now() + paths().lockWait;
                break;
            }
        }
        return;
    }
}

bool PppInterfaceAdapter::sendSighup(int pid)
{
    if (pid <= 0)
        return false;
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
    if (::kill(pid, SIGTERM) != 0)
        return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (gone())
        return true;
    return ::kill(pid, SIGKILL) == 0 || errno == ESRCH;
}

} // namespace quillet
