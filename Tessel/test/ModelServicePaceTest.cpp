// Peers that keep a pace of their own, against the Tessel executable: some flood their
// barriers or their updates while another waits for its own barrier; twenty read one large
// commit at a steady 1 MB/s beside one that never reads; peers dropped for not reading
// hold their connections open.
#include "modelpeer/ModelPeer.h"

#include "testkit/Eventually.h"
#include "testkit/Process.h"
#include "testkit/Resources.h"
#include "testkit/Sandbox.h"
#include "testkit/Syslog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace {

using modelpeer::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string point = "/tmp/Tessel.tolk";
const std::string root = "MRBTS-1/RAT-1/TESSEL-1";
const std::string cell = "MRBTS-1/RAT-1/BBTOP_M-1/MCTRL-1/CELL_M-1";
const std::string task = "MRBTS-1/RAT-1/DCS-1/CALCULATION_GROUP-1/CALCULATE_VM_LAYOUT_TASK-1";
// What may wait in the component for its peers together (docs/model-protocol.md). The
// peak of its resident memory may pass what it held before by that and as much again for
// the work in progress (under AddressSanitizer: its quarantine and red zones); what waits
// once per peer, for twenty peers, would pass it by far.
constexpr long queueBoundKb = 64 * 1024;
constexpr long peakGrowthKb = 2 * queueBoundKb;

// A peer on a raw socket: it sends what it is told and reads only when asked, so it can
// flood, read slowly or never read. Sends wait at most a while, so a flood can be ended.
class RawPeer {
public:
    RawPeer() = default;
    ~RawPeer() { close(); }
    RawPeer(RawPeer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    RawPeer(RawPeer const&) = delete;
    RawPeer& operator=(RawPeer const&) = delete;

    bool connect(std::chrono::milliseconds timeout = 10s)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, point.c_str());
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (fd_ < 0)
                return false;
            const timeval wait{0, 200 * 1000};
            ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
                return true;
            close();
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    enum class Sent { Done, Waited, Closed };
    // One message; Waited when the component took nothing for a while.
    Sent send(unsigned short id, std::string const& payload)
    {
        std::string packet{static_cast<char>(id >> 8), static_cast<char>(id & 0xff)};
        packet += payload;
        const ssize_t n = ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(packet.size()))
            return Sent::Done;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? Sent::Waited : Sent::Closed;
    }

    struct Received {
        bool ended = false; // the component closed the connection
        unsigned short id = 0;
        std::string payload;
        std::size_t size = 0; // of the packet
    };
    std::optional<Received> receive(std::chrono::milliseconds timeout)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return std::nullopt;
        buffer_.resize((1 << 20) + 16);
        const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        Received got;
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return std::nullopt;
        if (n <= 0) {
            got.ended = true;
            return got;
        }
        got.size = static_cast<std::size_t>(n);
        if (n >= 2) {
            got.id = static_cast<unsigned short>((static_cast<unsigned char>(buffer_[0]) << 8) |
                                                 static_cast<unsigned char>(buffer_[1]));
            got.payload.assign(buffer_.data() + 2, static_cast<std::size_t>(n) - 2);
        }
        return got;
    }

    // Bytes that wait in this end's receive queue.
    int waiting() const
    {
        int bytes = -1;
        return ::ioctl(fd_, SIOCINQ, &bytes) == 0 ? bytes : -1;
    }

private:
    int fd_ = -1;
    std::vector<char> buffer_;
};

// The kernel's memory that cannot be reclaimed, socket buffers among it (kB).
long unreclaimableSlabKb()
{
    std::ifstream in("/proc/meminfo");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 11, "SUnreclaim:") == 0)
            return std::stol(line.substr(11));
    return -1;
}

// A number member of an update notification's text, read without parsing the rest.
long member(std::string const& payload, char const* name)
{
    const std::string key = std::string("\"") + name + "\":";
    const auto at = payload.find(key);
    return at == std::string::npos ? -1 : std::atol(payload.c_str() + at + key.size());
}

std::size_t occurrences(std::string const& text, std::string const& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Tessel started on a station model, with its log, the freed memory it keeps under
// AddressSanitizer kept small (the checker's quarantine is not the program's memory).
class ModelServicePace : public ::testing::Test {
protected:
    void start()
    {
        char const* asan = std::getenv("ASAN_OPTIONS");
        testkit::Process::Options options;
        options.env = {std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                       "quarantine_size_mb=16"};
        process = std::make_unique<testkit::Process>(std::vector<std::string>{TESSEL_PATH, "--model", FIXTURE_PATH},
                                                     options);
        ASSERT_TRUE(syslog.waitFor(LOG_INFO, "490000 Starting Tessel system component."));
        ASSERT_TRUE(peer.connect(point));
        ASSERT_TRUE(peer.hello());
    }
    void TearDown() override
    {
        if (!process)
            return;
        process->kill(SIGTERM);
        EXPECT_EQ(process->wait(), 0);
    }
    pid_t pid() const { return process->pid(); }
    std::size_t dropped()
    {
        std::size_t n = 0;
        for (auto const& r : syslog.records())
            n += r.text.find("peer does not read its messages") != std::string::npos;
        return n;
    }

    testkit::SyslogReceiver syslog;
    std::unique_ptr<testkit::Process> process;
    modelpeer::ModelPeer peer;
};

// While peers send as fast as they can, another's barrier is answered within a second,
// and what the flood makes the component hold stays within the bound. Several flooders
// together keep every pass of the loop busy, as a set of busy peers would: one alone
// leaves it a pass with nothing to read now and then. A flooder that is dropped comes
// back at once, as a hostile peer would.
TEST_F(ModelServicePace, ABarrierIsAnsweredWithinASecondWhileAnotherPeerFloods)
{
    TESTKIT_REQUIRE_SANDBOX();
    start();
    const std::string request = root + "/CALCULATE_VM_LAYOUT_REQ-1";
    struct Flood {
        char const* what;
        unsigned short id;
        std::string payload;
        int flooders;
        bool dropped; // a flooder does not read what it is sent, and goes
    };
    const std::string token(120 * 1024, 't');
    const std::vector<Flood> floods = {
        {"updates of a request", modelpeer::updateNotification, R"({"updated":[{"dn":")" + request + R"("}]})", 4,
         false},
        {"barriers with 120 KB tokens, never read", modelpeer::registry, R"({"op":"sync","token":")" + token + "\"}", 1,
         true},
    };
    // A request answered at once (it names no cells): its updates reach Tessel's handler.
    ASSERT_TRUE(peer.create(modelpeer::mo(request)));
    peer.pump(10s, [&] { return peer.known().count(request + "/RESULT-1") != 0; });
    ASSERT_EQ(peer.known().count(request + "/RESULT-1"), 1u);
    for (auto const& flood : floods) {
        SCOPED_TRACE(flood.what);
        ASSERT_TRUE(peer.sync());
        ASSERT_TRUE(testkit::resetMemoryPeak(pid()));
        const long before = testkit::memoryKb(pid(), "VmRSS");
        const std::size_t droppedBefore = dropped();
        std::atomic<bool> stop{false};
        std::atomic<long> sent{0};
        std::vector<std::thread> flooders;
        struct Ending {
            std::atomic<bool>& stop;
            std::vector<std::thread>& threads;
            ~Ending()
            {
                stop = true;
                for (auto& t : threads)
                    t.join();
            }
        } ending{stop, flooders};
        for (int i = 0; i < flood.flooders; ++i)
            flooders.emplace_back([&] {
                while (!stop) {
                    RawPeer raw;
                    if (!raw.connect())
                        return;
                    for (RawPeer::Sent s; !stop && (s = raw.send(flood.id, flood.payload)) != RawPeer::Sent::Closed;)
                        sent += s == RawPeer::Sent::Done;
                }
            });
        EXPECT_TRUE(testkit::eventually([&] { return sent > 100; }, 20s));
        auto worst = Clock::duration::zero();
        int barriers = 0;
        // Three seconds at least, and until a flooder that is to go has gone once.
        const auto start = Clock::now();
        auto flooding = [&] {
            const auto now = Clock::now();
            return now < start + 3s || (flood.dropped && dropped() == droppedBefore && now < start + 60s);
        };
        for (; flooding(); ++barriers) {
            // One never answered counts with the time it was waited for.
            const auto asked = Clock::now();
            const bool answered = peer.sync(20s);
            worst = std::max(worst, Clock::now() - asked);
            if (!answered)
                break;
            std::this_thread::sleep_for(50ms);
        }
        const long flooded = sent;
        EXPECT_GT(barriers, 3);
        EXPECT_LT(worst, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms, "
                             << flooded << " messages flooded";
        stop = true;
        ASSERT_TRUE(peer.sync());
        EXPECT_EQ(dropped() > droppedBefore, flood.dropped);
        const long grown = testkit::memoryKb(pid(), "VmHWM") - before;
        EXPECT_LT(grown, peakGrowthKb) << grown << " kB more at the peak";
    }
}

// Twenty peers read at a steady 1 MB/s while the component publishes one commit of some
// 13 MB (the deletion of a task that a calculator filled with 100,000 MOs): none is
// dropped and each gets every part. A peer that never reads is dropped. The commit is
// held once for all of them.
TEST_F(ModelServicePace, SteadyReadersOfALargeCommitAreKeptAndANonReaderGoes)
{
    TESTKIT_REQUIRE_SANDBOX();
    start();
    constexpr int readers = 20, groups = 100, perGroup = 1000;
    constexpr double bytesPerSecond = 1e6;
    const std::string leafClass = "CALCULATE_TIMING_GROUPS_TASK-";

    struct Reader {
        RawPeer raw;
        long commit = -1; // the large one's number, once seen
        long parts = 0;
        long nextPart = 1;      // parts come in order
        std::size_t leaves = 0; // names of the large commit's MOs received
        std::size_t bytes = 0;
        bool ended = false;
        bool outOfOrder = false;
    };
    std::vector<Reader> all(readers);
    for (auto& r : all)
        ASSERT_TRUE(r.raw.connect());
    RawPeer idle;
    ASSERT_TRUE(idle.connect());
    ASSERT_TRUE(peer.sync());

    // The calculator fills its task, then answers it: Tessel deletes the task with all below.
    ASSERT_TRUE(peer.create(modelpeer::mo(root + "/CALCULATE_VM_LAYOUT_REQ-1", {{"cells", {cell}}})));
    ASSERT_EQ(peer.waitFor("CALCULATE_VM_LAYOUT_TASK").size(), 1u);
    Json mids = Json::array();
    for (int g = 1; g <= groups; ++g)
        mids.push_back(modelpeer::mo(task + "/CALCULATE_TIMING_OFFSETS_TASK-" + std::to_string(g)));
    ASSERT_TRUE(peer.create(mids));
    for (int g = 1; g <= groups; g += 5) {
        Json leaves = Json::array();
        for (int k = g; k < g + 5; ++k)
            for (int n = 1; n <= perGroup; ++n)
                leaves.push_back(Json{{"dn", task + "/CALCULATE_TIMING_OFFSETS_TASK-" + std::to_string(k) + "/" +
                                                 leafClass + std::to_string(n)}});
        ASSERT_TRUE(peer.create(leaves));
    }
    ASSERT_TRUE(peer.sync(60s));
    ASSERT_EQ(peer.hello()->value("mos", 0), 10 + 2 + 1 + groups + groups * perGroup);
    ASSERT_TRUE(testkit::resetMemoryPeak(pid()));
    const long before = testkit::memoryKb(pid(), "VmRSS");

    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (auto& r : all)
        threads.emplace_back([&r, &leafClass, &finished] {
            struct Done {
                std::atomic<int>& count;
                ~Done() { ++count; }
            } done{finished};
            const auto start = Clock::now();
            const auto deadline = start + 120s;
            while (Clock::now() < deadline && (r.commit < 0 || r.nextPart <= r.parts)) {
                auto got = r.raw.receive(100ms);
                if (!got)
                    continue;
                if (got->ended) {
                    r.ended = true;
                    return;
                }
                r.bytes += got->size;
                if (got->id == modelpeer::updateNotification && got->payload.find(leafClass) != std::string::npos) {
                    const long commit = member(got->payload, "commit");
                    if (r.commit < 0) {
                        r.commit = commit;
                        r.parts = member(got->payload, "parts");
                    }
                    if (commit == r.commit) {
                        r.outOfOrder |= member(got->payload, "part") != r.nextPart++;
                        r.leaves += occurrences(got->payload, leafClass);
                    }
                }
                // A steady pace: no faster than the rate since the start.
                std::this_thread::sleep_until(
                    start + std::chrono::microseconds(static_cast<long>(r.bytes / bytesPerSecond * 1e6)));
            }
        });
    ASSERT_TRUE(peer.create(modelpeer::mo(task + "/RESULT-1", {{"status", 0}})));
    // The calculator reads on as a peer must.
    for (const auto deadline = Clock::now() + 180s; finished < readers && Clock::now() < deadline;)
        peer.pump(100ms);
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(peer.connected());
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE("reader " + std::to_string(i));
        auto const& r = all[i];
        EXPECT_FALSE(r.ended);
        EXPECT_FALSE(r.outOfOrder);
        EXPECT_GT(r.parts, 1000);
        EXPECT_EQ(r.nextPart, r.parts + 1);
        EXPECT_EQ(r.leaves, static_cast<std::size_t>(groups * perGroup));
    }
    // The one that never read went, with one line; the readers are still served.
    EXPECT_TRUE(testkit::eventually([&] { return dropped() == 1; }, 30s));
    bool idleEnded = false;
    while (auto got = idle.receive(1s))
        if ((idleEnded = got->ended))
            break;
    EXPECT_TRUE(idleEnded);
    for (auto& r : all) {
        ASSERT_EQ(r.raw.send(modelpeer::registry, R"({"op":"hello"})"), RawPeer::Sent::Done);
        std::optional<RawPeer::Received> got;
        while ((got = r.raw.receive(10s)) && !got->ended && got->id != modelpeer::registry) {
        }
        ASSERT_TRUE(got && !got->ended);
    }
    EXPECT_EQ(dropped(), 1u);
    const long grown = testkit::memoryKb(pid(), "VmHWM") - before;
    EXPECT_LT(grown, peakGrowthKb) << grown << " kB more at the peak";
}

// Peers that send barriers with 2 KB tokens and never read are dropped; they keep their
// connections open. What the kernel still holds for each (the answers sent before the
// drop, small enough to lie in its slab) is no more than any local socket may hold: the
// system's default send buffer, some 200 KB, not megabytes.
TEST_F(ModelServicePace, ADroppedPeerThatHoldsItsConnectionPinsLittleKernelMemory)
{
    TESTKIT_REQUIRE_SANDBOX();
    start();
    constexpr int held = 32;
    const std::string barrier = R"({"op":"sync","token":")" + std::string(2 * 1024, 'k') + "\"}";
    std::vector<RawPeer> peers(held);
    for (auto& p : peers)
        ASSERT_TRUE(p.connect());
    std::vector<std::thread> floods;
    for (auto& p : peers) {
        floods.emplace_back([&p, &barrier] {
            const auto deadline = Clock::now() + 60s;
            while (Clock::now() < deadline && p.send(modelpeer::registry, barrier) != RawPeer::Sent::Closed) {
            }
        });
    }
    for (auto& t : floods)
        t.join();
    EXPECT_TRUE(testkit::eventually([&] { return dropped() == held; }, 30s)) << dropped();
    for (auto& p : peers)
        EXPECT_LT(p.waiting(), 1 << 20) << "bytes wait for a dropped peer";
    // What the held connections pin is what the kernel lets go of when the peers close
    // them: measured across that moment, so that what other programs do meanwhile
    // hardly counts.
    const long whileHeld = unreclaimableSlabKb();
    for (auto& p : peers)
        p.close();
    ASSERT_TRUE(peer.sync());
    const long perPeerKb = (whileHeld - unreclaimableSlabKb()) / held;
    EXPECT_LT(perPeerKb, 1024) << "kB of kernel memory per dropped peer";
    // The component serves as before.
    ASSERT_TRUE(peer.hello());
}

} // namespace
