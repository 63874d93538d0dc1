/*
 * Runs RouteNetlink against the kernel through the KernelTest fixture and reads the routing tables
 * back as JSON to check what each call installed or removed. RouteForms pairs each add with its
 * delete and an expected listing entry. RouteRefusals checks that rejected calls return 0, leave
 * both families' tables unchanged and log the kernel's error exactly once. The remaining tests
 * cover routes that differ only by gateway, one netlink socket per object shared between threads,
 * batching between beginBatch and endBatch, deletes limited to our own protocol and MTU, and
 * listeners hearing their thread's answers. Route calls return nonzero on success and 0 on
 * failure.
 */
#include "KernelFixture.h"

#include "netlinkutils/RouteNetlink.h"

#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using nlohmann::json;

namespace {

// add and del install and remove the same route and pass on RouteNetlink's result, which is
// nonzero on success.
struct RouteCase {
    const char* name;
    int family;
    std::function<int(RouteNetlink&)> add;
    std::function<int(RouteNetlink&)> del;
    json expected; // as `ip -j -d route show table all` reports it; null: absent
};

// Lets gtest print a case by its name instead of trying to print the std::function members.
void PrintTo(const RouteCase& c, std::ostream* out)
{
    *out << c.name;
}

// The IPv4 form is a uint32_t in network order, the same form as the htonl-built destinations in
// the thread and batch tests.
uint32_t v4(const char* text)
{
    return KernelTest::v4(text);
}
in6_addr v6(const char* text)
{
    return KernelTest::v6(text);
}
// The all-zero IPv6 address is passed where a case has no gateway or no source, and for the
// default route, no destination.
const in6_addr none6{};

std::vector<RouteCase> routeCases()
{
    return {
        {"Ipv4GatewaySourceMtuMetricTable", AF_INET,
         [](RouteNetlink& nl) {
             // IPv4 addRoute takes destination, prefix, gateway, source, MTU, table, metric,
             // on-link flag, interface name and route type, as the refusal log lines confirm; type
             // 1 is RTN_UNICAST, 2 RTN_LOCAL and 3 RTN_BROADCAST. Its delRoute takes destination,
             // prefix, table, metric, MTU, gateway and type.
             return nl.addRoute(v4("11.0.0.0"), 24, v4("10.1.0.2"), v4("10.1.0.1"), 1400, 100, 7, false, nullptr, 1);
         },
         [](RouteNetlink& nl) { return nl.delRoute(v4("11.0.0.0"), 24, 100, 7, 1400, v4("10.1.0.2"), 1); },
         {{"type", "unicast"}, {"dst", "11.0.0.0/24"}, {"gateway", "10.1.0.2"}, {"dev", "v0"}, {"table", "100"},
          {"protocol", "static"}, {"scope", "global"}, {"prefsrc", "10.1.0.1"}, {"metric", 7},
          {"metrics", json::array({{{"mtu", 1400}}})}}},
        {"Ipv4MainTableWithoutOptions", AF_INET,
         [](RouteNetlink& nl) { return nl.addRoute(v4("11.1.0.0"), 16, v4("10.1.0.2"), 0, 0, 254, 1, false, nullptr, 1); },
         [](RouteNetlink& nl) { return nl.delRoute(v4("11.1.0.0"), 16, 254, 1, 0, 0, 1); },
         {{"type", "unicast"}, {"dst", "11.1.0.0/16"}, {"gateway", "10.1.0.2"}, {"table", "main"}, {"metric", 1},
          {"prefsrc", nullptr}, {"metrics", nullptr}}},
        {"Ipv4TableIdIsTheLowByte", AF_INET,
         // 300 is what a caller with a wider id hands over after cutting it: 44.
         [](RouteNetlink& nl) {
             // static_cast<uint8_t>(300) is 300 - 256 = 44, which is the table the listing must
             // show.
             return nl.addRoute(v4("11.5.0.0"), 16, v4("10.1.0.2"), 0, 0, static_cast<uint8_t>(300), 1, false,
                                nullptr, 1);
         },
         [](RouteNetlink& nl) { return nl.delRoute(v4("11.5.0.0"), 16, static_cast<uint8_t>(300), 1, 0, 0, 1); },
         {{"dst", "11.5.0.0/16"}, {"table", "44"}}},
        {"Ipv4LocalDropsGatewayAndTakesTheSourceDevice", AF_INET,
         [](RouteNetlink& nl) {
             // The gateway given equals the destination; for this local route the expectation has
             // no gateway and the device that holds the source address.
             return nl.addRoute(v4("10.1.0.1"), 32, v4("10.1.0.1"), v4("10.1.0.1"), 0, 100, 0, false, nullptr, 2);
         },
         [](RouteNetlink& nl) { return nl.delRoute(v4("10.1.0.1"), 32, 100, 0, 0, v4("10.1.0.1"), 2); },
         {{"type", "local"}, {"dst", "10.1.0.1"}, {"table", "100"}, {"dev", "v0"}, {"scope", "host"},
          {"prefsrc", "10.1.0.1"}, {"gateway", nullptr}}},
        {"Ipv4LocalOnPeerAddressDevice", AF_INET,
         [](RouteNetlink& nl) {
             return nl.addRoute(v4("10.1.1.1"), 32, 0, v4("10.1.1.1"), 0, 100, 0, false, nullptr, 2);
         },
         [](RouteNetlink& nl) { return nl.delRoute(v4("10.1.1.1"), 32, 100, 0, 0, 0, 2); },
         {{"type", "local"}, {"dst", "10.1.1.1"}, {"table", "100"}, {"dev", "rio0m3"}}},
        {"Ipv4LocalWithoutSourceGoesToLo", AF_INET,
         [](RouteNetlink& nl) { return nl.addRoute(v4("10.9.9.9"), 32, 0, 0, 0, 100, 0, false, nullptr, 2); },
         [](RouteNetlink& nl) { return nl.delRoute(v4("10.9.9.9"), 32, 100, 0, 0, 0, 2); },
         {{"type", "local"}, {"dst", "10.9.9.9"}, {"table", "100"}, {"dev", "lo"}, {"scope", "host"}}},
        {"Ipv4BroadcastKeepsItsGateway", AF_INET,
         [](RouteNetlink& nl) {
             // Unlike the local case, this broadcast route must keep its gateway and gets link
             // scope.
             return nl.addRoute(v4("10.1.0.255"), 32, v4("10.1.0.1"), v4("10.1.0.1"), 0, 100, 0, false, nullptr, 3);
         },
         [](RouteNetlink& nl) { return nl.delRoute(v4("10.1.0.255"), 32, 100, 0, 0, v4("10.1.0.1"), 3); },
         {{"type", "broadcast"}, {"dst", "10.1.0.255"}, {"table", "100"}, {"gateway", "10.1.0.1"}, {"dev", "v0"},
          {"scope", "link"}, {"prefsrc", "10.1.0.1"}}},
        {"Ipv4OnLinkGatewayOnNamedInterface", AF_INET,
         [](RouteNetlink& nl) { return nl.addRoute(v4("11.2.0.0"), 24, v4("192.0.2.1"), 0, 0, 100, 1, true, "v0", 1); },
         [](RouteNetlink& nl) { return nl.delRoute(v4("11.2.0.0"), 24, 100, 1, 0, v4("192.0.2.1"), 1); },
         {{"dst", "11.2.0.0/24"}, {"gateway", "192.0.2.1"}, {"dev", "v0"}, {"flags", json::array({"onlink"})}}},
        {"Ipv6GatewaySourceMtuMetricTable", AF_INET6,
         [](RouteNetlink& nl) {
             // The IPv6 overload takes gateway, destination, prefix, source, MTU, table, route
             // type, metric and interface name, so here 1 is the type and 5 the metric the listing
             // shows. Its delRoute takes destination, prefix, gateway, metric, table, MTU,
             // interface name and type.
             return nl.addRoute(v6("2001:db8:1::2"), v6("2001:db9::"), 64, v6("2001:db8:1::1"), 1300, 100, 1, 5, "");
         },
         [](RouteNetlink& nl) { return nl.delRoute(v6("2001:db9::"), 64, v6("2001:db8:1::2"), 5, 100, 1300, "", 1); },
         {{"type", "unicast"}, {"dst", "2001:db9::/64"}, {"gateway", "2001:db8:1::2"}, {"dev", "v0"},
          {"table", "100"}, {"protocol", "static"}, {"prefsrc", "2001:db8:1::1"}, {"metric", 5},
          {"metrics", json::array({{{"mtu", 1300}}})}}},
        {"Ipv6LinkLocalGatewayOnNamedInterface", AF_INET6,
         [](RouteNetlink& nl) { return nl.addRoute(v6("fe80::1"), v6("2001:dba::"), 48, none6, 0, 100, 1, 1, "rio0m3"); },
         [](RouteNetlink& nl) { return nl.delRoute(v6("2001:dba::"), 48, v6("fe80::1"), 1, 100, 0, "", 1); },
         {{"dst", "2001:dba::/48"}, {"gateway", "fe80::1"}, {"dev", "rio0m3"}, {"table", "100"}, {"metric", 1}}},
        {"Ipv6LocalOnLo", AF_INET6,
         [](RouteNetlink& nl) {
             // A local route (type 2) with metric 0, placed on lo by name.
             return nl.addRoute(none6, v6("2001:db8:1::1"), 128, v6("2001:db8:1::1"), 0, 100, 2, 0, "lo");
         },
         [](RouteNetlink& nl) { return nl.delRoute(v6("2001:db8:1::1"), 128, none6, 0, 100, 0, "lo", 2); },
         {{"type", "local"}, {"dst", "2001:db8:1::1"}, {"dev", "lo"}, {"table", "100"}, {"prefsrc", "2001:db8:1::1"}}},
        {"Ipv6DefaultRouteInMain", AF_INET6,
         [](RouteNetlink& nl) { return nl.addRoute(v6("2001:db8:1::2"), none6, 0, none6, 0, 254, 1, 1, nullptr); },
         [](RouteNetlink& nl) { return nl.delRoute(none6, 0, v6("2001:db8:1::2"), 1, 254, 0, nullptr, 1); },
         {{"dst", "default"}, {"gateway", "2001:db8:1::2"}, {"table", "main"}, {"metric", 1}}},
    };
}

// Each instantiated case gets a fresh fixture and its own RouteNetlink.
class RouteForms : public KernelTest, public ::testing::WithParamInterface<RouteCase> {};

// Keys that identify a route in the listing: its destination, type and table.
json key(const json& expected)
{
    // Only keys the case sets to a value identify the route. A case without a type is found by
    // destination and table alone, and null entries are skipped because they assert absence rather
    // than name the route.
    json k;
    for (const char* name : {"dst", "type", "table"})
        if (expected.contains(name) && !expected[name].is_null())
            k[name] = expected[name];
    return k;
}

} // namespace

TEST_P(RouteForms, InstalledAsAskedThenRemoved)
{
    const RouteCase& c = GetParam();
    RouteNetlink nl;
    // Success here is any nonzero result.
    ASSERT_NE(0, c.add(nl));
    // Exactly one entry may match, so the add must not leave a stray copy under another type or
    // table.
    auto found = testkit::select(routes(c.family), key(c.expected));
    ASSERT_EQ(1u, found.size()) << routes(c.family).dump();
    EXPECT_TRUE(has(found[0], c.expected));

    // Installing it again succeeds and adds nothing (deferred routes are retried).
    EXPECT_NE(0, c.add(nl));
    // Still one entry: repeating the add does not duplicate the route.
    EXPECT_EQ(1u, testkit::select(routes(c.family), key(c.expected)).size());

    ASSERT_NE(0, c.del(nl));
    EXPECT_TRUE(testkit::select(routes(c.family), key(c.expected)).empty()) << routes(c.family).dump();
    syncLogs();
    // The whole add, re-add and delete cycle must have logged no error.
    EXPECT_EQ(0u, errorCount()) << testing::PrintToString(logs->texts());
}

// The name function makes each case's name its test name.
INSTANTIATE_TEST_SUITE_P(Kernel, RouteForms, ::testing::ValuesIn(routeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// call makes one request that the kernel must reject, and log is the exact error line it must
// produce.
struct Refusal {
    const char* name;
    std::function<int(RouteNetlink&)> call;
    const char* log;
};

void PrintTo(const Refusal& c, std::ostream* out)
{
    *out << c.name;
}

class RouteRefusals : public KernelTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RouteRefusals, FailAndAreLoggedOnceWithTheKernelsError)
{
    const Refusal& c = GetParam();
    RouteNetlink nl;
    // Both families are snapshotted so the test shows a refused call changed neither table.
    const json before4 = routes(AF_INET), before6 = routes(AF_INET6);
    EXPECT_EQ(0, c.call(nl));
    syncLogs();
    // The line names the destination and prefix, then via, src or dev only when they were given,
    // then table, metric and type, and ends with the kernel's strerror text.
    EXPECT_EQ(1u, logs->count(LOG_ERR, c.log)) << testing::PrintToString(logs->texts());
    EXPECT_EQ(1u, errorCount());
    EXPECT_EQ(before4, routes(AF_INET));
    EXPECT_EQ(before6, routes(AF_INET6));
}

// The expected texts are the strerror forms of ENETUNREACH, EINVAL, ENODEV and ESRCH. A missing
// route's delete ends with "No such process" in both families.
INSTANTIATE_TEST_SUITE_P(
    Kernel, RouteRefusals,
    ::testing::Values(
        Refusal{"UnreachableGateway",
                [](RouteNetlink& nl) { return nl.addRoute(v4("11.3.0.0"), 24, v4("192.0.2.1"), 0, 0, 100, 1, false, nullptr, 1); },
                "RouteNetlink: add route 11.3.0.0/24 via 192.0.2.1 table 100 metric 1 type 1 failed: Network is unreachable"},
        Refusal{"HostBitsBeyondPrefix",
                [](RouteNetlink& nl) { return nl.addRoute(v4("11.3.0.1"), 24, v4("10.1.0.2"), 0, 0, 100, 1, false, nullptr, 1); },
                "RouteNetlink: add route 11.3.0.1/24 via 10.1.0.2 table 100 metric 1 type 1 failed: Invalid argument"},
        Refusal{"PrefixTooLong",
                [](RouteNetlink& nl) { return nl.addRoute(v4("11.3.0.0"), 33, v4("10.1.0.2"), 0, 0, 100, 1, false, nullptr, 1); },
                "RouteNetlink: add route 11.3.0.0/33 via 10.1.0.2 table 100 metric 1 type 1 failed: Invalid argument"},
        Refusal{"SourceNotLocal",
                [](RouteNetlink& nl) { return nl.addRoute(v4("11.3.0.0"), 24, v4("10.1.0.2"), v4("10.7.7.7"), 0, 100, 1, false, nullptr, 1); },
                "RouteNetlink: add route 11.3.0.0/24 via 10.1.0.2 src 10.7.7.7 table 100 metric 1 type 1 failed: Invalid argument"},
        Refusal{"UnknownInterface",
                [](RouteNetlink& nl) { return nl.addRoute(v6("fe80::1"), v6("2001:dbb::"), 48, none6, 0, 100, 1, 1, "nosuch0"); },
                "RouteNetlink: add route 2001:dbb::/48 via fe80::1 dev nosuch0 table 100 metric 1 type 1 failed: No such device"},
        Refusal{"DeleteOfAMissingRoute",
                [](RouteNetlink& nl) { return nl.delRoute(v4("11.4.0.0"), 24, 100, 0, 0, 0, 1); },
                "RouteNetlink: delete route 11.4.0.0/24 table 100 metric 0 type 1 failed: No such process"},
        Refusal{"DeleteOfAMissingIpv6Route",
                [](RouteNetlink& nl) { return nl.delRoute(v6("2001:dbc::"), 48, none6, 0, 100, 0, "", 1); },
                "RouteNetlink: delete route 2001:dbc::/48 table 100 metric 0 type 1 failed: No such process"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelTest, RoutesThatDifferOnlyByGatewayAreBothInstalled)
{
    RouteNetlink nl;
    ASSERT_NE(0, nl.addRoute(v4("11.6.0.0"), 24, v4("10.1.0.2"), 0, 0, 100, 1, false, nullptr, 1));
    ASSERT_NE(0, nl.addRoute(v4("11.6.0.0"), 24, v4("10.1.0.3"), 0, 0, 100, 1, false, nullptr, 1));
    // Same destination, table, metric and type, with only the gateway different: both routes must
    // coexist.
    auto found = testkit::select(routes(AF_INET), {{"dst", "11.6.0.0/24"}, {"table", "100"}});
    ASSERT_EQ(2u, found.size());
    // Removing one by its gateway leaves the other.
    ASSERT_NE(0, nl.delRoute(v4("11.6.0.0"), 24, 100, 1, 0, v4("10.1.0.3"), 1));
    found = testkit::select(routes(AF_INET), {{"dst", "11.6.0.0/24"}, {"table", "100"}});
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ("10.1.0.2", found[0]["gateway"]);
}

namespace {
// Netlink sockets of this process: descriptors whose socket inode /proc/net/netlink lists.
size_t netlinkSockets()
{
    // Collects the inode of every netlink socket on the system; only this process's descriptors
    // are counted below.
    std::set<std::string> inodes;
    std::ifstream table("/proc/net/netlink");
    std::string line;
    std::getline(table, line); // header
    // The inode is the last whitespace-separated column of each row, so the loop keeps the final
    // field.
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string field, last;
        while (fields >> field)
            last = field;
        inodes.insert(last);
    }
    size_t n = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* e = readdir(dir)) {
        char target[256] = "";
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        // readlink does not terminate its output, so the string is built from the returned length,
        // and a failure gives an empty link.
        const ssize_t len = readlink(path.c_str(), target, sizeof(target) - 1);
        const std::string link(target, len > 0 ? size_t(len) : 0);
        // "socket:[12345]" is 14 characters long, so substr(8, 14 - 9) strips the 8-character
        // prefix and the closing bracket and leaves "12345".
        if (link.rfind("socket:[", 0) == 0 && inodes.count(link.substr(8, link.size() - 9)))
            ++n;
    }
    closedir(dir);
    return n;
}
} // namespace

TEST_F(KernelTest, OneSocketPerObjectSharedByThreads)
{
    // Counting before construction cancels out any netlink sockets the fixture or earlier code
    // holds.
    const size_t before = netlinkSockets();
    RouteNetlink nl;
    EXPECT_EQ(before + 1, netlinkSockets());

    // Two threads install 200 routes each through one object: every request gets its own
    // answer, none is lost or mixed up.
    auto install = [&nl](int block, int* failures) {
        for (int i = 0; i < 200; ++i) {
            const uint32_t dst = htonl((12u << 24) | (uint32_t(block) << 16) | (uint32_t(i) << 8));
            *failures += nl.addRoute(dst, 24, v4("10.1.0.2"), 0, 0, 101, 1, false, nullptr, 1) == 0;
            // Local routes look their device up on the same socket.
            const uint32_t local = htonl((10u << 24) | (1u << 16) | (0u << 8) | 1u);
            *failures += nl.addRoute(local, 32, 0, local, 0, uint8_t(102 + block), 0, false, nullptr, 2) == 0;
        }
    };
    int failures1 = 0, failures2 = 0;
    std::thread t1(install, 1, &failures1);
    std::thread t2(install, 2, &failures2);
    t1.join();
    t2.join();
    EXPECT_EQ(0, failures1);
    EXPECT_EQ(0, failures2);
    EXPECT_EQ(400u, testkit::select(routes(AF_INET), {{"table", "101"}}).size());
    // One local route in table 103, on the device holding its source.
    EXPECT_EQ(1u, testkit::select(routes(AF_INET), {{"table", "103"}, {"dev", "v0"}}).size());
    // Still one more than before: neither the threads nor the local routes' device lookups opened
    // another socket.
    EXPECT_EQ(before + 1, netlinkSockets());
}

TEST_F(KernelTest, BatchedRequestsEachGetTheirOwnAnswer)
{
    RouteNetlink nl;
    nl.beginBatch();
    // More than one send's worth, with refusals among them: each is logged once with its
    // own error, and every other route is installed.
    for (int i = 0; i < 1500; ++i) {
        const uint32_t dst = htonl((13u << 24) | (uint32_t(i / 256) << 16) | (uint32_t(i % 256) << 8));
        const uint32_t gateway = i % 500 == 7 ? v4("192.0.2.1") : v4("10.1.0.2");
        EXPECT_NE(0, nl.addRoute(dst, 24, gateway, 0, 0, 104, 1, false, nullptr, 1)) << "queued requests count as sent";
        if (i == 700) {
            // A local route looks its device up on the same socket in the middle of the batch.
            EXPECT_NE(0, nl.addRoute(v4("10.1.0.1"), 32, 0, v4("10.1.0.1"), 0, 105, 0, false, nullptr, 2));
            // Another thread's request sends the queue first and gets its own answer.
            int other = -1;
            // This call comes from another thread while the batch is open, and it must still get
            // its own refusal, 0, before the join returns.
            std::thread([&] { other = nl.addRoute(v4("11.9.0.0"), 24, v4("192.0.2.1"), 0, 0, 104, 1, false, nullptr, 1); })
                .join();
            EXPECT_EQ(0, other);
        }
    }
    // After endBatch every refusal queued in the batch must have been logged.
    nl.endBatch();
    syncLogs();
    for (const char* refused : {"13.0.7.0", "13.1.251.0", "13.3.239.0", "11.9.0.0"})
        EXPECT_EQ(1u, logs->count(LOG_ERR, std::string("RouteNetlink: add route ") + refused +
                                               "/24 via 192.0.2.1 table 104 metric 1 type 1 failed: Network is unreachable"))
            << refused;
    // Four errors: the three from the batch and the other thread's one.
    EXPECT_EQ(4u, errorCount()) << testing::PrintToString(logs->texts());
    EXPECT_EQ(1497u, testkit::select(routes(AF_INET), {{"table", "104"}}).size());
    EXPECT_EQ(1u, testkit::select(routes(AF_INET), {{"table", "105"}, {"dev", "v0"}}).size());
    // After the batch, calls answer at once again.
    EXPECT_EQ(0, nl.addRoute(v4("11.9.0.0"), 24, v4("192.0.2.1"), 0, 0, 104, 1, false, nullptr, 1));
}

// A delete takes only a route of the protocol we install with, and an IPv4 delete only
// one of its MTU: an administrator's equal route, or ours with an MTU, is not its to take.
TEST_F(KernelTest, DeletesTakeOnlyOurRoutesOfTheirMtu)
{
    RouteNetlink nl;
    // Routes added with the ip command show up as protocol boot, not as ours.
    testkit::ip({"route", "add", "11.7.0.0/24", "via", "10.1.0.2", "table", "100", "metric", "1"});
    testkit::ip({"-6", "route", "add", "2001:dbd::/48", "via", "2001:db8:1::2", "table", "100", "metric", "1"});
    // Each of these deletes is refused, and the administrator's route remains.
    EXPECT_EQ(0, nl.delRoute(v4("11.7.0.0"), 24, 100, 1, 0, v4("10.1.0.2"), 1));
    EXPECT_EQ(0, nl.delRoute(v6("2001:dbd::"), 48, v6("2001:db8:1::2"), 1, 100, 0, "", 1));
    EXPECT_EQ(1u, testkit::select(routes(AF_INET), {{"dst", "11.7.0.0/24"}, {"protocol", "boot"}}).size());
    EXPECT_EQ(1u, testkit::select(routes(AF_INET6), {{"dst", "2001:dbd::/48"}, {"protocol", "boot"}}).size());

    ASSERT_NE(0, nl.addRoute(v4("11.8.0.0"), 24, v4("10.1.0.2"), 0, 1400, 100, 1, false, nullptr, 1));
    // A delete with MTU 0 does not match the route installed with MTU 1400.
    EXPECT_EQ(0, nl.delRoute(v4("11.8.0.0"), 24, 100, 1, 0, v4("10.1.0.2"), 1)) << "a route without an MTU";
    EXPECT_EQ(1u, testkit::select(routes(AF_INET), {{"dst", "11.8.0.0/24"}}).size());
    // Only the delete carrying the same MTU removes it.
    EXPECT_NE(0, nl.delRoute(v4("11.8.0.0"), 24, 100, 1, 1400, v4("10.1.0.2"), 1));
    EXPECT_TRUE(testkit::select(routes(AF_INET), {{"dst", "11.8.0.0/24"}}).empty());
}

// A listener hears every answer of its thread's requests, batched or not, and a refusal
// it expects is logged below error level; others' refusals stay errors.
TEST_F(KernelTest, ListenersHearTheirThreadsAnswers)
{
    RouteNetlink nl;
    std::vector<int> heard;
    // Records every answered error code and claims only ESRCH as expected. A missing route's
    // delete is therefore logged at info level, while ENETUNREACH stays an error.
    const auto expectGone = [&heard](int error) {
        heard.push_back(error);
        return error == ESRCH;
    };
    ASSERT_NE(0, nl.addRoute(v4("11.8.0.0"), 24, v4("10.1.0.2"), 0, 0, 100, 1, false, nullptr, 1));
    nl.beginBatch();
    {
        const RouteNetlink::Listener listener(expectGone);
        nl.delRoute(v4("11.8.0.0"), 24, 100, 1, 0, v4("10.1.0.2"), 1);
        nl.delRoute(v4("11.9.0.0"), 24, 100, 1, 0, v4("10.1.0.2"), 1);
        // A refusal the listener does not expect stays an error.
        nl.addRoute(v4("11.9.0.0"), 24, v4("192.0.2.1"), 0, 0, 100, 1, false, nullptr, 1);
    }
    nl.delRoute(v4("11.10.0.0"), 24, 100, 1, 0, v4("10.1.0.2"), 1);
    EXPECT_TRUE(heard.empty()) << "answered when the batch is sent";
    nl.endBatch();
    // The codes come in request order: 0 for the existing route's delete, ESRCH for the missing
    // one and ENETUNREACH for the unreachable gateway.
    EXPECT_EQ((std::vector<int>{0, ESRCH, ENETUNREACH}), heard);
    syncLogs();
    EXPECT_EQ(1u, logs->count(LOG_INFO, "RouteNetlink: delete route 11.9.0.0/24 via 10.1.0.2 table 100 metric 1 type 1 "
                                        "failed: No such process"));
    EXPECT_EQ(1u, logs->count(LOG_ERR, "RouteNetlink: add route 11.9.0.0/24 via 192.0.2.1 table 100 metric 1 type 1 "
                                       "failed: Network is unreachable"));
    EXPECT_EQ(1u, logs->count(LOG_ERR, "RouteNetlink: delete route 11.10.0.0/24 via 10.1.0.2 table 100 metric 1 type 1 "
                                       "failed: No such process"));
    EXPECT_EQ(2u, errorCount());
}
