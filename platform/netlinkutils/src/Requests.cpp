/*
 * Writes route and rule requests as rtnetlink messages into a caller's buffer and returns the
 * message length, or 0 when the headers or any attribute do not fit. startMessage checks room for
 * and zeroes the netlink header plus the family-specific header, then sets the request and
 * acknowledgement flags and the caller's sequence number. The two builders fill that header and
 * append attributes through Builder. An Address that is all zero, or a length or number of 0,
 * means the attribute is left out. addressText turns an Address back into text for log lines.
 */
#include "netlinkutils/Requests.h"

#include <arpa/inet.h>
#include <cstring>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>

namespace netlinkutils {

namespace {

// Any family other than AF_INET is taken as IPv6, so the length is 16.
size_t addressSize(uint8_t family)
{
    return family == AF_INET ? 4 : 16;
}

// libmnl's checked puts refuse an attribute that would pass `size`.
struct Builder {
    nlmsghdr* message;
    size_t size;
    // Turns false at the first attribute that does not fit and stays false; later puts are skipped
    // by the short-circuit, and the builder then returns 0.
    bool ok = true;

    void put(uint16_t type, const void* data, size_t length)
    {
        ok = ok && mnl_attr_put_check(message, size, type, length, data);
    }
    void putU32(uint16_t type, uint32_t value)
    {
        ok = ok && mnl_attr_put_u32_check(message, size, type, value);
    }
};

nlmsghdr* startMessage(void* buffer, size_t size, size_t extraHeader, uint16_t messageType, uint16_t extraFlags,
                       uint32_t seq)
{
    // Only the two fixed headers are checked here; attributes are bounded by Builder. For a route,
    // a 16-byte nlmsghdr plus a 12-byte rtmsg means a buffer under 28 bytes gives nullptr.
    if (size < MNL_ALIGN(sizeof(nlmsghdr)) + MNL_ALIGN(extraHeader))
        return nullptr;
    std::memset(buffer, 0, MNL_ALIGN(sizeof(nlmsghdr)) + MNL_ALIGN(extraHeader));
    nlmsghdr* message = mnl_nlmsg_put_header(buffer);
    message->nlmsg_type = messageType;
    message->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | extraFlags;
    message->nlmsg_seq = seq;
    return message;
}

} // namespace

bool Address::isZero() const
{
    for (uint8_t b : bytes)
        if (b != 0)
            return false;
    return true;
}

size_t buildRouteRequest(const RouteRequest& req, uint16_t messageType, uint16_t extraFlags, uint32_t seq,
                         void* buffer, size_t size)
{
    nlmsghdr* message = startMessage(buffer, size, sizeof(rtmsg), messageType, extraFlags, seq);
    if (message == nullptr)
        return 0;
    auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(rtmsg)));
    route->rtm_family = req.family;
    route->rtm_dst_len = req.prefixLength;
    route->rtm_table = req.table;
    route->rtm_protocol = req.protocol;
    route->rtm_scope = req.scope;
    route->rtm_type = req.type;
    route->rtm_flags = req.onLink ? RTNH_F_ONLINK : 0;

    const size_t length = addressSize(req.family);
    Builder b{message, size};
    // RTA_DST is always sent, even for a 0/0 destination.
    b.put(RTA_DST, req.destination.bytes.data(), length);
    if (!req.gateway.isZero())
        b.put(RTA_GATEWAY, req.gateway.bytes.data(), length);
    if (!req.prefSource.isZero())
        b.put(RTA_PREFSRC, req.prefSource.bytes.data(), length);
    if (req.oif != 0)
        b.putU32(RTA_OIF, req.oif);
    b.putU32(RTA_PRIORITY, req.metric);
    // The nest is opened only while earlier puts fit. mtuAlways puts an explicit MTU of 0, so a
    // delete matches only a route without an MTU.
    if ((req.mtu != 0 || req.mtuAlways) && b.ok) {
        nlattr* metrics = mnl_attr_nest_start_check(message, size, RTA_METRICS);
        b.ok = metrics != nullptr;
        b.putU32(RTAX_MTU, req.mtu);
        // When the MTU did not fit, the nest is left open, but the message is discarded anyway
        // because 0 is returned.
        if (b.ok)
            mnl_attr_nest_end(message, metrics);
    }
    // nlmsg_len counts the header, the extra header and every aligned attribute.
    return b.ok ? message->nlmsg_len : 0;
}

size_t buildRuleRequest(const RuleRequest& req, uint16_t messageType, uint16_t extraFlags, uint32_t seq,
                        void* buffer, size_t size)
{
    nlmsghdr* message = startMessage(buffer, size, sizeof(fib_rule_hdr), messageType, extraFlags, seq);
    if (message == nullptr)
        return 0;
    auto* rule = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(message, sizeof(fib_rule_hdr)));
    rule->family = req.family;
    rule->src_len = req.sourceLength;
    rule->dst_len = req.destinationLength;
    rule->table = req.table;
    rule->action = req.action;

    const size_t length = addressSize(req.family);
    Builder b{message, size};
    // A prefix length of 0 means any address, so the address attribute is omitted.
    if (req.sourceLength != 0)
        b.put(FRA_SRC, req.source.bytes.data(), length);
    if (req.destinationLength != 0)
        b.put(FRA_DST, req.destination.bytes.data(), length);
    if (req.fwmark != 0)
        b.putU32(FRA_FWMARK, req.fwmark);
    // The table goes both in the 8-bit header field and in FRA_TABLE.
    b.putU32(FRA_TABLE, req.table);
    b.putU32(FRA_PRIORITY, req.priority);
    return b.ok ? message->nlmsg_len : 0;
}

std::string addressText(uint8_t family, const Address& address)
{
    char text[INET6_ADDRSTRLEN] = "";
    // On failure "?" keeps the log line readable.
    if (inet_ntop(family == AF_INET ? AF_INET : AF_INET6, address.bytes.data(), text, sizeof(text)) == nullptr)
        return "?";
    return text;
}

} // namespace netlinkutils
