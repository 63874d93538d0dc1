/*
 * Builds route and rule requests into a byte buffer with buildRouteRequest and buildRuleRequest,
 * then reads each message back with libmnl to check the header fields and the exact set of
 * attributes. The helpers turn text addresses into Address values and flatten a message's
 * attributes into a map from type to payload bytes. With that map a test can compare whole
 * payloads and count every attribute written. Each test also checks what is left out: absent
 * options add no attribute, and the builders add NLM_F_REQUEST and NLM_F_ACK to whatever flags the
 * caller passes.
 */
#include "netlinkutils/Requests.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <map>
#include <vector>

using namespace netlinkutils;

namespace {

// inet_pton writes the four network-order bytes at the front of bytes, which is why IPv4 payloads
// are compared with bytes(a, 4).
Address v4(const char* text)
{
    Address a;
    inet_pton(AF_INET, text, a.bytes.data());
    return a;
}

// All sixteen bytes are written, so IPv6 payloads are compared with bytes(a, 16).
Address v6(const char* text)
{
    Address a;
    inet_pton(AF_INET6, text, a.bytes.data());
    return a;
}

// Top-level attributes of a message read back with libmnl: type -> payload bytes.
std::map<uint16_t, std::vector<uint8_t>> attributes(const nlmsghdr* message, size_t headerSize)
{
    // The walk starts after headerSize bytes of family header (an rtmsg or a fib_rule_hdr). It
    // stops once mnl_attr_ok finds too few bytes left before the message tail, so trailing padding
    // never counts as an attribute. Nested attributes stay packed inside their parent's payload.
    // If a type repeats, the map keeps its last payload.
    std::map<uint16_t, std::vector<uint8_t>> out;
    auto* m = const_cast<nlmsghdr*>(message);
    for (auto* attr = static_cast<nlattr*>(mnl_nlmsg_get_payload_offset(m, headerSize));
         mnl_attr_ok(attr, static_cast<char*>(mnl_nlmsg_get_payload_tail(m)) - reinterpret_cast<char*>(attr));
         attr = mnl_attr_next(attr)) {
        const auto* data = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
        out[mnl_attr_get_type(attr)] = std::vector<uint8_t>(data, data + mnl_attr_get_payload_len(attr));
    }
    return out;
}

// Copies the first n bytes: 4 for IPv4 and 16 for IPv6, matching what an RTA_DST or FRA_SRC
// payload holds for that family.
std::vector<uint8_t> bytes(const Address& a, size_t n)
{
    return std::vector<uint8_t>(a.bytes.begin(), a.bytes.begin() + n);
}

// The bytes of v in host order, as netlink u32 attributes carry them; u32(7) is what RTA_OIF
// should hold for interface 7.
std::vector<uint8_t> u32(uint32_t v)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    return std::vector<uint8_t>(p, p + 4);
}

} // namespace

TEST(RouteRequest, CarriesEveryGivenFieldAndNothingElse)
{
    RouteRequest req;
    req.family = AF_INET;
    req.destination = v4("10.2.0.0");
    req.prefixLength = 16;
    req.gateway = v4("10.1.0.2");
    req.prefSource = v4("10.1.0.1");
    req.oif = 7;
    req.table = 100;
    req.type = RTN_UNICAST;
    req.scope = RT_SCOPE_UNIVERSE;
    req.protocol = RTPROT_STATIC;
    req.metric = 12;
    req.mtu = 1400;
    // MNL_SOCKET_BUFFER_SIZE leaves ample room, so a zero length here means the builder refused
    // the request, not that the buffer was short.
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    const size_t length = buildRouteRequest(req, RTM_NEWROUTE, NLM_F_CREATE, 42, buffer.data(), buffer.size());
    ASSERT_GT(length, 0u);

    const auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
    EXPECT_EQ(length, message->nlmsg_len);
    EXPECT_EQ(RTM_NEWROUTE, message->nlmsg_type);
    // NLM_F_REQUEST and NLM_F_ACK are added to the NLM_F_CREATE passed in.
    EXPECT_EQ(NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, message->nlmsg_flags);
    EXPECT_EQ(42u, message->nlmsg_seq);
    const auto* route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
    EXPECT_EQ(AF_INET, route->rtm_family);
    EXPECT_EQ(16, route->rtm_dst_len);
    EXPECT_EQ(100, route->rtm_table);
    EXPECT_EQ(RTN_UNICAST, route->rtm_type);
    EXPECT_EQ(RT_SCOPE_UNIVERSE, route->rtm_scope);
    EXPECT_EQ(RTPROT_STATIC, route->rtm_protocol);
    EXPECT_EQ(0u, route->rtm_flags);

    auto attrs = attributes(message, sizeof(rtmsg));
    EXPECT_EQ(bytes(req.destination, 4), attrs[RTA_DST]);
    EXPECT_EQ(bytes(req.gateway, 4), attrs[RTA_GATEWAY]);
    EXPECT_EQ(bytes(req.prefSource, 4), attrs[RTA_PREFSRC]);
    EXPECT_EQ(u32(7), attrs[RTA_OIF]);
    EXPECT_EQ(u32(12), attrs[RTA_PRIORITY]);
    ASSERT_EQ(1u, attrs.count(RTA_METRICS));
    // The nest holds exactly one RTAX_MTU.
    const auto& nest = attrs[RTA_METRICS];
    // Eight bytes are a four-byte attribute header plus the four-byte MTU; a second metric would
    // make the nest at least 16.
    ASSERT_EQ(8u, nest.size());
    const auto* inner = reinterpret_cast<const nlattr*>(nest.data());
    EXPECT_EQ(RTAX_MTU, mnl_attr_get_type(inner));
    EXPECT_EQ(1400u, mnl_attr_get_u32(inner));
    // The six are RTA_DST, RTA_GATEWAY, RTA_PREFSRC, RTA_OIF, RTA_PRIORITY and RTA_METRICS; table
    // 100 travels in rtm_table alone. Each lookup above hit a key that was present, so operator[]
    // inserted nothing that would inflate this count.
    EXPECT_EQ(6u, attrs.size());
}

TEST(RouteRequest, LeavesOutAbsentOptionsAndSetsOnLink)
{
    RouteRequest req;
    req.family = AF_INET6;
    req.destination = v6("2001:db8::");
    req.prefixLength = 32;
    req.onLink = true;
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    ASSERT_GT(buildRouteRequest(req, RTM_DELROUTE, 0, 1, buffer.data(), buffer.size()), 0u);
    const auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
    EXPECT_EQ(NLM_F_REQUEST | NLM_F_ACK, message->nlmsg_flags);
    // onLink becomes a flag in the rtmsg header rather than an attribute.
    EXPECT_EQ(RTNH_F_ONLINK, static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message))->rtm_flags);
    auto attrs = attributes(message, sizeof(rtmsg));
    EXPECT_EQ(bytes(req.destination, 16), attrs[RTA_DST]);
    // A metric of 0 is still written as RTA_PRIORITY, so destination and priority are the only two
    // attributes left.
    EXPECT_EQ(u32(0), attrs[RTA_PRIORITY]);
    EXPECT_EQ(2u, attrs.size()) << "no gateway, source, interface or metrics";
}

TEST(RouteRequest, RefusesABufferTooSmall)
{
    RouteRequest req;
    req.family = AF_INET6;
    req.gateway = v6("2001:db8::1");
    req.mtu = 1500;
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    const size_t full = buildRouteRequest(req, RTM_NEWROUTE, 0, 1, buffer.data(), buffer.size());
    ASSERT_GT(full, 0u);
    // Sizes 0 and 8 cannot even hold the 16-byte nlmsghdr, while full - 4 and full - 1 cut into
    // the last attribute. Each gives 0 rather than a partial length. The exact size full still
    // succeeds, so the builder needs no slack beyond the message itself.
    for (size_t size : {size_t(0), size_t(8), full - 4, full - 1})
        EXPECT_EQ(0u, buildRouteRequest(req, RTM_NEWROUTE, 0, 1, buffer.data(), size)) << size;
    EXPECT_EQ(full, buildRouteRequest(req, RTM_NEWROUTE, 0, 1, buffer.data(), full));
}

TEST(RuleRequest, CarriesSelectorsTableAndPriority)
{
    RuleRequest req;
    req.family = AF_INET;
    req.source = v4("10.1.0.0");
    req.sourceLength = 16;
    req.destination = v4("192.168.5.1");
    req.destinationLength = 32;
    req.fwmark = 5;
    req.table = 50;
    req.priority = 100;
    req.action = FR_ACT_TO_TBL;
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    // NLM_F_EXCL passes through beside the added request and ack flags.
    ASSERT_GT(buildRuleRequest(req, RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, 9, buffer.data(), buffer.size()), 0u);
    const auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
    EXPECT_EQ(RTM_NEWRULE, message->nlmsg_type);
    EXPECT_EQ(NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, message->nlmsg_flags);
    const auto* rule = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(message));
    EXPECT_EQ(AF_INET, rule->family);
    EXPECT_EQ(16, rule->src_len);
    EXPECT_EQ(32, rule->dst_len);
    EXPECT_EQ(50, rule->table);
    EXPECT_EQ(FR_ACT_TO_TBL, rule->action);
    auto attrs = attributes(message, sizeof(fib_rule_hdr));
    EXPECT_EQ(bytes(req.source, 4), attrs[FRA_SRC]);
    EXPECT_EQ(bytes(req.destination, 4), attrs[FRA_DST]);
    EXPECT_EQ(u32(5), attrs[FRA_FWMARK]);
    EXPECT_EQ(u32(50), attrs[FRA_TABLE]);
    EXPECT_EQ(u32(100), attrs[FRA_PRIORITY]);
    // The table appears twice, in the header byte and as FRA_TABLE; nothing beyond these five is
    // written.
    EXPECT_EQ(5u, attrs.size());
}

TEST(RuleRequest, FromAllSendsNoSelectors)
{
    RuleRequest req;
    req.family = AF_INET6;
    req.table = 70;
    req.priority = 0;
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    ASSERT_GT(buildRuleRequest(req, RTM_DELRULE, 0, 1, buffer.data(), buffer.size()), 0u);
    auto attrs = attributes(reinterpret_cast<const nlmsghdr*>(buffer.data()), sizeof(fib_rule_hdr));
    // count is used here because operator[] would insert an empty entry for a missing key.
    EXPECT_EQ(0u, attrs.count(FRA_SRC));
    EXPECT_EQ(0u, attrs.count(FRA_DST));
    EXPECT_EQ(0u, attrs.count(FRA_FWMARK));
    EXPECT_EQ(u32(0), attrs[FRA_PRIORITY]) << "priority 0 is asked for, not left to the kernel";
}
