/*
 * Drives the daemon under test and watches it through several channels. Monitor registers on the
 * control socket and runs a thread that collects packets under a mutex and wakes waiters through a
 * condition variable. PluginClient sends encoded records to the pppd alarm plugin socket. SetUp
 * prepares directories, the fake pppd, the tftp link, the config file and the environment;
 * startDaemon then launches the daemon and waits until its socket exists and the monitor has been
 * taken in, and startConnected adds the peer and waits for its greeting. The other helpers read
 * the fake pppd's event log, its per-run directories and the trace file, and sync waits until the
 * daemon has handled everything sent before it.
 */
#include "QuilletFixture.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace quillettest {

Monitor::Monitor(const std::string& socketPath) : client_(testkit::connectWhenReady(socketPath))
{
    // The daemon must receive this request before it will send the monitor any broadcast packets.
    client_.send("Broadcast monitor");
    thread_ = std::thread([this] {
        // stop_ is checked once per loop, and recv waits at most 100ms, so the destructor's join
        // waits roughly that long plus one batch.
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_)
                    return;
            }
            auto packet = client_.recv(100ms);
            if (!packet)
                continue;
            // Take what is queued before anyone looks (a monitor that falls behind loses
            // packets), but a bounded batch: while the daemon sends faster than this
            // thread reads, the queue never empties, and what was read must still show.
            std::vector<std::string> batch{*packet};
            // The drain stops at an empty packet, when nothing more is queued, or after 1000
            // packets, so the waiters see each batch promptly.
            while (!batch.back().empty() && batch.size() < 1000) {
                auto more = client_.recv(0ms);
                if (!more)
                    break;
                batch.push_back(*more);
            }
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& p : batch) {
                // An empty packet is taken as the daemon closing the connection. Packets after it
                // in the same batch are dropped, and the thread ends once the waiters have been
                // notified.
                if (p.empty()) {
                    closed_ = true;
                    break;
                }
                packets_.push_back(std::move(p));
            }
            changed_.notify_all();
            if (closed_)
                return;
        }
    });
}

// Setting stop_ under the mutex makes the reader thread return on its next loop; join then waits
// for it.
Monitor::~Monitor()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    thread_.join();
}

std::vector<std::string> Monitor::packets() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
}

// Keeps only packets that start with the 8-character "[EVENT] " prefix, with that prefix removed.
std::vector<std::string> Monitor::events() const
{
    std::vector<std::string> out;
    for (const auto& p : packets()) {
        if (p.rfind("[EVENT] ", 0) == 0)
            out.push_back(p.substr(8));
    }
    return out;
}

bool Monitor::waitFor(const std::string& packet, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // scanned lives across predicate calls, so each wakeup checks only new packets. packets_ only
    // grows, so earlier indices stay valid. The call returns false on timeout.
    size_t scanned = 0;
    return changed_.wait_for(lock, timeout, [&] {
        for (; scanned < packets_.size(); ++scanned) {
            if (packets_[scanned] == packet)
                return true;
        }
        return false;
    });
}

bool Monitor::waitForText(const std::string& text, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    size_t scanned = 0;
    return changed_.wait_for(lock, timeout, [&] {
        for (; scanned < packets_.size(); ++scanned) {
            if (packets_[scanned].find(text) != std::string::npos)
                return true;
        }
        return false;
    });
}

bool Monitor::waitEvents(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Recounts every packet on each wakeup, because count is a total and not a count of new
    // events.
    return changed_.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const auto& p : packets_)
            n += p.rfind("[EVENT] ", 0) == 0 ? 1 : 0;
        return n >= count;
    });
}

bool Monitor::closedByDaemon() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

PluginClient::PluginClient()
{
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, "/tmp/pppd_alarm_plugin", sizeof(addr.sun_path) - 1);
    // Retries the connect every 10ms for up to 10s. If it never succeeds, fd_ stays -1 and every
    // write returns false.
    const bool ok = testkit::eventually(
        [&] { return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0; }, 10000ms, 10ms);
    if (!ok) {
        ::close(fd_);
        fd_ = -1;
    }
}

PluginClient::~PluginClient()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool PluginClient::write(const fakepppd::Record& record)
{
    const auto bytes = record.encode();
    return writeBytes(std::string(bytes.begin(), bytes.end()));
}

bool PluginClient::writeBytes(const std::string& bytes)
{
    // MSG_NOSIGNAL turns a closed socket into an error return instead of a SIGPIPE that would kill
    // the test. A partial send counts as a failure.
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string QuilletTest::readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void QuilletTest::writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

void QuilletTest::SetUp()
{
    TESTKIT_REQUIRE_SANDBOX();
    // mkdir -p succeeds when the directory already exists, so the setup can run again in the same
    // sandbox.
    for (const char* dir : {"/opt/kelm/bin", "/opt/kelm/etc/ppp", "/run/lock", "/tmp/bin", pppdDir})
        ASSERT_EQ(0, std::system((std::string("mkdir -p ") + dir).c_str()));
    ::unlink("/opt/kelm/bin/pppd");
    // symlink fails when the path exists, hence the unlink before it.
    ASSERT_EQ(0, ::symlink(FAKE_PPPD_PATH, "/opt/kelm/bin/pppd"));
    // busybox's tftp takes the daemon's command line as it is.
    ::unlink("/tmp/bin/tftp");
    ASSERT_EQ(0, ::symlink(BUSYBOX_PATH, "/tmp/bin/tftp"));
    writeFile("/tmp/quillet.ini", "[quillet]\nlinks = 84\n");
    const char* path = std::getenv("PATH");
    // /tmp/bin comes first, so the daemon's tftp resolves to the busybox link. A fixed fallback is
    // used when PATH is unset.
    baseEnv = {"PATH=/tmp/bin:" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
               std::string("LORNI_TRACE=") + tracePath, std::string("FAKEPPPD_DIR=") + pppdDir};
    syslog = std::make_unique<testkit::SyslogReceiver>();
}

void QuilletTest::TearDown()
{
    // The monitor goes first, so its thread is joined while the daemon can still close the socket.
    monitor.reset();
    if (daemon && daemon->running()) {
        // The daemon is stopped through the client only while it still runs, and the wait is
        // bounded to 10s.
        client({"stop"});
        daemon->wait(10000ms);
    }
    if (peer && checkFraming) {
        EXPECT_EQ(std::vector<std::string>{}, peer->violations()) << "framing faults seen by the peer";
    }
    if (daemon) {
        const std::string err = daemon->err();
        EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << err;
    }
    daemon.reset();
    peer.reset();
}

void QuilletTest::startDaemon(const std::vector<std::string>& options, const std::vector<std::string>& env)
{
    // launcher is a command prefix, such as a wrapper parent program with its own arguments,
    // placed before the daemon path.
    std::vector<std::string> argv = launcher;
    argv.push_back(QUILLET_PATH);
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("start");
    testkit::Process::Options o;
    o.env = baseEnv;
    o.env.insert(o.env.end(), env.begin(), env.end());
    daemon = std::make_unique<testkit::Process>(argv, o);
    ASSERT_TRUE(testkit::eventually([&] {
        struct stat st;
        // A daemon that exits before creating its socket ends the wait early, and its stderr is
        // printed.
        return ::stat(socketPath, &st) == 0 || !daemon->running();
    })) << daemon->err();
    ASSERT_TRUE(daemon->running()) << daemon->err();
    // Events sent before the daemon has taken the monitor in reach nobody; the daemon
    // marks the client a monitor before it logs the request.
    const auto taken = [&] { return syslog->count(LOG_INFO, "processRcvdCommand():Received quillet monitor message"); };
    // The syslog count runs across the whole test, so only a line logged after this mark proves
    // the new monitor was taken in.
    const size_t before = taken();
    monitor = std::make_unique<Monitor>(socketPath);
    ASSERT_TRUE(testkit::eventually([&] { return taken() > before; }, 30000ms)) << "the monitor was not taken in";
}

void QuilletTest::startConnected(const std::vector<std::string>& env)
{
    if (!peer)
        peer = std::make_unique<VarnelPeer>();
    startDaemon({}, env);
    ASSERT_TRUE(testkit::eventually([&] { return !peer->greetings().empty(); })) << "no greeting";
}

int QuilletTest::stopDaemon()
{
    const auto r = client({"stop"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    const auto status = daemon->wait(20000ms);
    EXPECT_TRUE(status.has_value());
    return status.value_or(-1);
}

testkit::RunResult QuilletTest::client(const std::vector<std::string>& words, std::chrono::milliseconds timeout)
{
    std::vector<std::string> argv = {QUILLET_PATH};
    argv.insert(argv.end(), words.begin(), words.end());
    testkit::Process::Options o;
    o.env = baseEnv;
    return testkit::run(argv, timeout, o);
}

void QuilletTest::sync()
{
    // A command whose trace line nothing else makes (bundle 239, fast-path id 255); the
    // trace, unlike a monitor, never drops anything.
    const auto count = [&] {
        size_t n = 0;
        for (const auto& l : rawTrace())
            n += l.rfind(syncMarker, 0) == 0 ? 1 : 0;
        return n;
    };
    const size_t before = count();
    // Builds 27 fields: "16", 25 zeros, then "239". Only this command produces a trace line that
    // starts with syncMarker.
    std::vector<std::string> f = {"16"};
    while (f.size() < 26)
        f.push_back("0");
    f.push_back("239");
    ASSERT_TRUE(peer->send(VarnelPeer::command(f, fill)));
    // The peer's messages are handled in order, so a new marker line means every command sent
    // before it has been read.
    ASSERT_TRUE(testkit::eventually([&] { return count() > before; }, 20000ms)) << "the daemon did not catch up";
}

void QuilletTest::command(const std::vector<std::string>& f)
{
    // sync after the send makes the command's effects visible before the caller goes on.
    ASSERT_TRUE(peer->send(VarnelPeer::command(f, fill)));
    sync();
}

int QuilletTest::startLink(int link, int bundle, std::vector<std::string> more)
{
    // Positions 1..24 default to the given ones and zeros, 25 is the bundle.
    std::vector<std::string> f = {"0", std::to_string(link)};
    f.insert(f.end(), more.begin(), more.end());
    while (f.size() < 26)
        f.push_back(f.size() == 12 ? "0.0.0.0" : "0");
    f.push_back(std::to_string(bundle));
    const std::string prefix = "ready link=" + std::to_string(link) + " ";
    size_t started = 0;
    // Counts the link's earlier ready lines, so waitPppd waits for the run this command makes, not
    // for a previous one.
    for (const auto& l : pppdLog())
        started += l.rfind(prefix, 0) == 0 ? 1 : 0;
    // The send result is ignored; a failure shows up as -1 from waitPppd.
    peer->send(VarnelPeer::command(f, fill));
    return waitPppd(link, started + 1);
}

std::vector<std::string> QuilletTest::pppdLog()
{
    std::vector<std::string> lines;
    std::istringstream in(readFile(std::string(pppdDir) + "/events.log"));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

bool QuilletTest::waitPppdLog(const std::string& line, std::chrono::milliseconds timeout)
{
    return testkit::eventually(
        [&] {
            for (const auto& l : pppdLog())
                if (l == line)
                    return true;
            return false;
        },
        timeout, 10ms);
}

int QuilletTest::waitPppd(int link, size_t nth, std::chrono::milliseconds timeout)
{
    const std::string prefix = "ready link=" + std::to_string(link) + " pid=";
    int pid = -1;
    testkit::eventually(
        [&] {
            size_t seen = 0;
            for (const auto& l : pppdLog()) {
                // nth counts matching lines from the start of the log. pid stays -1 if the nth
                // line never appears within the timeout.
                if (l.rfind(prefix, 0) == 0 && ++seen == nth) {
                    // atoi reads the digits after "pid=" and stops at the space that follows them.
                    pid = std::atoi(l.c_str() + prefix.size());
                    return true;
                }
            }
            return false;
        },
        timeout, 10ms);
    return pid;
}

PppdRun QuilletTest::pppdRun(int link, int pid)
{
    PppdRun run;
    run.pid = pid;
    const std::string dir = std::string(pppdDir) + "/link" + std::to_string(link) + "/" + std::to_string(pid);
    std::istringstream argv(readFile(dir + "/argv"));
    std::string line;
    while (std::getline(argv, line))
        run.argv.push_back(line);
    run.options = readFile(dir + "/options");
    std::istringstream info(readFile(dir + "/info"));
    // Each info line is split at its first '=', and lines without one are skipped. Missing files
    // give empty fields.
    while (std::getline(info, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            run.info[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return run;
}

void QuilletTest::pppdCommand(int link, const std::string& line)
{
    const std::string fifo = std::string(pppdDir) + "/link" + std::to_string(link) + "/ctl";
    // A non-blocking open of a FIFO with no reader fails at once, so the assertion reports a pppd
    // that is not listening instead of hanging.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << fifo << ": " << strerror(errno);
    const std::string text = line + "\n";
    ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(fd, text.data(), text.size()));
    ::close(fd);
}

std::vector<std::string> QuilletTest::rawTrace()
{
    std::vector<std::string> lines;
    std::istringstream in(readFile(tracePath));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::vector<std::string> QuilletTest::trace()
{
    std::vector<std::string> lines;
    for (auto& l : rawTrace()) {
        // Drops sync's marker lines, so callers never see them in the trace.
        if (l.rfind(syncMarker, 0) != 0)
            lines.push_back(std::move(l));
    }
    return lines;
}

std::vector<std::string> QuilletTest::traceSince(size_t mark)
{
    auto lines = trace();
    // mark counts filtered lines; it is clamped, so a mark past the end gives an empty result.
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(std::min(mark, lines.size())));
    return lines;
}

std::vector<std::vector<std::string>> QuilletTest::peerMessages(const std::string& type)
{
    std::vector<std::vector<std::string>> out;
    for (const auto& m : peer->messagesOfType(type))
        out.push_back(m.fields());
    return out;
}

std::vector<std::string> QuilletTest::restarts()
{
    std::vector<std::string> out;
    for (const auto& f : peerMessages("MLPPP_CONTROLLER_CMDTYPE_RESTART_PPPD"))
        out.push_back(f.at(2));
    return out;
}

int QuilletTest::openSockets(int pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    int count = 0;
    char target[256];
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        // readlink does not terminate its result with a null, so the string is built from the
        // returned length n.
        const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
        count += n > 0 && std::string(target, static_cast<size_t>(n)).rfind("socket:", 0) == 0 ? 1 : 0;
    }
    ::closedir(d);
    return count;
}

} // namespace quillettest
