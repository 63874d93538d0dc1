// A stand-in for pppd with its event plugin, for tests and the demo.
//
// It accepts pppd's command line (tty, optional "local:" address, "file OPTIONS",
// "plugin SO", "debug", "logfile LOG"), records how it was started, creates the tty's
// lock file, connects to the plugin socket and writes 136-byte event records. It then
// obeys one-line commands written to its link's FIFO:
//   event NAME [key=value...]   one record (fields as the plugin names them)
//   split NAME [at=N] [key=value...]   one record in two writes, 30 ms apart
//   burst NAME COUNT [key=value...]    COUNT records back to back
//   close | connect             drop / make the plugin connection
//   exit CODE | crash           end with CODE / die of SIGSEGV
//   killed                      die of SIGKILL, leaving the lock file behind
// SIGHUP writes LCP_DOWN and ends with 16 (pppd's hang-up status); SIGTERM writes
// LCP_DOWN and ends with 5.
//
// The tty's lock file holds the owner's pid as "%10d\n", as pppd writes it. A lock of a
// process that still runs makes it end with 6 (pppd's status for a tty it could not
// lock); a lock whose owner is gone is stale and taken over.
//
// Everything goes under $FAKEPPPD_DIR (default /tmp/fakepppd):
//   events.log               "start link=N pid=P", "ready ...", "sent ...", "exit ... code=C",
//                            "stale-lock owner=O ...", "lock-busy owner=O ..."
//   link<N>/ctl              the FIFO
//   link<N>/<pid>/argv       one argument per line
//   link<N>/<pid>/options    a copy of the option file
//   link<N>/<pid>/info       pid, ppid, inherited descriptors, ignored and blocked signals
// $FAKEPPPD_ON_START: comma-separated events to write as soon as connected.

#include "PppdRecord.h"

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string dir;
std::string lockPath;
int linkNumber = -1;
int pluginFd = -1;
unsigned junk = 1;

void appendLine(const std::string& path, const std::string& line)
{
    // One write per line with O_APPEND: many fake pppds share events.log.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

void logEvent(const std::string& what)
{
    appendLine(dir + "/events.log", what + " link=" + std::to_string(linkNumber) + " pid=" + std::to_string(getpid()));
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string inheritedDescriptors()
{
    std::string list;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr)
        return "?";
    std::vector<int> fds;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const int fd = std::atoi(e->d_name);
        if (fd > 2 && fd != ::dirfd(d))
            fds.push_back(fd);
    }
    ::closedir(d);
    for (const int fd : fds)
        list += (list.empty() ? "" : ",") + std::to_string(fd);
    return list;
}

std::string signalList(bool ignored)
{
    std::string list;
    sigset_t blocked;
    ::sigprocmask(SIG_SETMASK, nullptr, &blocked);
    for (int sig = 1; sig < NSIG; ++sig) {
        bool listed = false;
        if (ignored) {
            struct sigaction sa;
            listed = ::sigaction(sig, nullptr, &sa) == 0 && (sa.sa_flags & SA_SIGINFO) == 0 && sa.sa_handler == SIG_IGN;
        } else {
            listed = sigismember(&blocked, sig) == 1;
        }
        if (listed)
            list += (list.empty() ? "" : ",") + std::to_string(sig);
    }
    return list;
}

bool connectPlugin()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, "/tmp/pppd_alarm_plugin", sizeof(addr.sun_path) - 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pluginFd = fd;
    return true;
}

bool writeAll(const uint8_t* data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::send(pluginFd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// NAME [key=value...] into a record for this process.
bool buildRecord(std::istringstream& words, fakepppd::Record& record, std::string& name, size_t* splitAt)
{
    record.pid = static_cast<int32_t>(getpid());
    if (!(words >> name) || !fakepppd::eventFromName(name, record.event))
        return false;
    std::string word;
    while (words >> word) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos)
            return false;
        const std::string key = word.substr(0, eq);
        const std::string value = word.substr(eq + 1);
        if (key == "at" && splitAt != nullptr)
            *splitAt = std::strtoul(value.c_str(), nullptr, 10);
        else if (!record.set(key, value))
            return false;
    }
    return true;
}

bool sendRecord(const fakepppd::Record& record, const std::string& name, size_t splitAt = 0)
{
    if (pluginFd < 0)
        return false;
    const auto bytes = record.encode(junk++ * 2654435761u);
    bool ok;
    if (splitAt > 0 && splitAt < bytes.size()) {
        ok = writeAll(bytes.data(), splitAt);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ok = ok && writeAll(bytes.data() + splitAt, bytes.size() - splitAt);
    } else {
        ok = writeAll(bytes.data(), bytes.size());
    }
    logEvent(std::string(ok ? "sent " : "failed ") + name + " recordpid=" + std::to_string(record.pid));
    return ok;
}

[[noreturn]] void finish(int code)
{
    ::unlink(lockPath.c_str());
    logEvent("exit code=" + std::to_string(code));
    ::_exit(code);
}

// The pid in a lock file, or 0 when it holds none.
int lockOwner(const std::string& path)
{
    const std::string text = readFile(path);
    char* end = nullptr;
    const long pid = std::strtol(text.c_str(), &end, 10);
    return end != text.c_str() && pid > 0 && pid <= INT32_MAX ? static_cast<int>(pid) : 0;
}

// Takes the tty's lock as pppd does; false when a running process holds it.
bool takeLock(const std::string& path)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char text[16];
            const int n = std::snprintf(text, sizeof(text), "%10d\n", static_cast<int>(getpid()));
            (void)!::write(fd, text, static_cast<size_t>(n));
            ::close(fd);
            return true;
        }
        if (errno != EEXIST)
            return false;
        const int owner = lockOwner(path);
        if (owner > 0 && (::kill(owner, 0) == 0 || errno == EPERM)) {
            logEvent("lock-busy owner=" + std::to_string(owner));
            return false;
        }
        logEvent("stale-lock owner=" + std::to_string(owner));
        ::unlink(path.c_str());
    }
    return false;
}

void hangUp(int code)
{
    fakepppd::Record record;
    record.pid = static_cast<int32_t>(getpid());
    record.event = fakepppd::LCP_DOWN;
    sendRecord(record, "LCP_DOWN");
    finish(code);
}

void runCommand(const std::string& line)
{
    std::istringstream words(line);
    std::string verb;
    if (!(words >> verb))
        return;
    fakepppd::Record record;
    std::string name;
    if (verb == "event") {
        if (buildRecord(words, record, name, nullptr))
            sendRecord(record, name);
    } else if (verb == "split") {
        size_t at = 50;
        if (buildRecord(words, record, name, &at))
            sendRecord(record, name, at);
    } else if (verb == "burst") {
        std::string countText;
        words >> name >> countText;
        const long count = std::strtol(countText.c_str(), nullptr, 10);
        std::string rest;
        std::getline(words, rest);
        std::istringstream again(name + " " + rest);
        if (buildRecord(again, record, name, nullptr)) {
            for (long i = 0; i < count; ++i)
                sendRecord(record, name);
        }
    } else if (verb == "close") {
        ::close(pluginFd);
        pluginFd = -1;
        logEvent("closed");
    } else if (verb == "connect") {
        logEvent(connectPlugin() ? "connected" : "connect-failed");
    } else if (verb == "exit") {
        int code = 0;
        words >> code;
        finish(code);
    } else if (verb == "killed") {
        logEvent("killed");
        ::raise(SIGKILL);
    } else if (verb == "crash") {
        ::unlink(lockPath.c_str());
        logEvent("crash");
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        std::signal(SIGSEGV, SIG_DFL);
        ::raise(SIGSEGV);
    } else {
        logEvent("unknown-command " + verb);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Record what was inherited before this program opens anything itself.
    const std::string fds = inheritedDescriptors();
    const std::string ignored = signalList(true);
    const std::string blocked = signalList(false);

    const char* d = std::getenv("FAKEPPPD_DIR");
    dir = d != nullptr && *d != '\0' ? d : "/tmp/fakepppd";
    ::mkdir(dir.c_str(), 0755);

    std::string tty = argc > 1 ? argv[1] : "";
    const size_t digits = tty.find_first_of("0123456789");
    linkNumber = digits == std::string::npos ? -1 : std::atoi(tty.c_str() + digits);
    std::string optionFile;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "file") == 0)
            optionFile = argv[i + 1];
    }

    const std::string linkDir = dir + "/link" + std::to_string(linkNumber);
    const std::string runDir = linkDir + "/" + std::to_string(getpid());
    ::mkdir(linkDir.c_str(), 0755);
    ::mkdir(runDir.c_str(), 0755);
    std::string args;
    for (int i = 0; i < argc; ++i)
        args += std::string(argv[i]) + "\n";
    writeFile(runDir + "/argv", args);
    writeFile(runDir + "/options", optionFile.empty() ? std::string() : readFile(optionFile));
    writeFile(runDir + "/info", "pid=" + std::to_string(getpid()) + "\nppid=" + std::to_string(getppid()) +
                                    "\nfds=" + fds + "\nignored=" + ignored + "\nblocked=" + blocked + "\n");
    logEvent("start");

    // The daemon's output pipes must not stay open in this process.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (null > 2)
            ::close(null);
    }

    const std::string ttyName = tty.substr(tty.rfind('/') + 1);
    if (!takeLock("/var/lock/LCK.." + ttyName)) {
        logEvent("exit code=6");
        ::_exit(6);
    }
    lockPath = "/var/lock/LCK.." + ttyName;

    const std::string fifo = linkDir + "/ctl";
    ::unlink(fifo.c_str());
    ::mkfifo(fifo.c_str(), 0600);
    // Read-write, so the FIFO never reports end of file between writers.
    const int ctl = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);

    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGHUP);
    sigaddset(&handled, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &handled, nullptr);
    const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC);

    logEvent(connectPlugin() ? "ready" : "ready-unconnected");
    if (const char* onStart = std::getenv("FAKEPPPD_ON_START"); onStart != nullptr) {
        std::istringstream list(onStart);
        std::string name;
        while (std::getline(list, name, ',')) {
            std::istringstream words(name);
            fakepppd::Record record;
            std::string event;
            if (buildRecord(words, record, event, nullptr))
                sendRecord(record, event);
        }
    }

    std::string pending;
    for (;;) {
        pollfd p[2] = {{ctl, POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0)
            continue;
        if (p[1].revents & POLLIN) {
            signalfd_siginfo info;
            if (::read(signals, &info, sizeof(info)) == sizeof(info))
                hangUp(info.ssi_signo == SIGHUP ? 16 : 5);
        }
        if (p[0].revents & POLLIN) {
            char buffer[4096];
            const ssize_t n = ::read(ctl, buffer, sizeof(buffer));
            if (n > 0)
                pending.append(buffer, static_cast<size_t>(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                runCommand(line);
            }
        }
    }
}
