#include "quillet/PppInterfaceAdapter.h"

#include "quillet/ChildProcess.h"
#include "quillet/PidBuffer.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace quillet {

PppInterfaceAdapter* PppInterfaceAdapter::iSelf = nullptr;

PppInterfaceAdapter::Paths& PppInterfaceAdapter::paths()
{
    static Paths p;
    return p;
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

    // pppd of an earlier run of this link may still hold the tty.
    const std::string lock = lockFilePath(info->link_number);
    const auto deadline = std::chrono::steady_clock::now() + p.lockWait;
    struct stat st;
    while (::stat(lock.c_str(), &st) == 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return TTY_LOCKED;
        std::this_thread::sleep_for(p.lockPoll);
    }

    std::ostringstream params;
    getParamsStr(info, params);
    return createOptionFile(params, info->link_number);
}

int PppInterfaceAdapter::startPppd(ppp_link_info_t* info, int* pid)
{
    *pid = -1;
    std::vector<std::string> argv;
    const int result = getCmdStr(info, argv);
    if (result != 0)
        return result;
    const pid_t child = pidBuffer().spawnAndFile(info->link_number, info->unit, [&argv] { return spawnProcess(argv, false); });
    *pid = child;
    return child == -1 ? FORK_FAILED : STARTED;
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
