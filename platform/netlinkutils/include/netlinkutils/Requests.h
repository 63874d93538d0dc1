#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// rtnetlink requests for routes and rules, built into a caller's buffer apart from any
// socket, so that they can be read back and checked without a kernel.
namespace netlinkutils {

// An address of either family in network byte order (the first 4 bytes for IPv4).
struct Address {
    std::array<uint8_t, 16> bytes{};
    bool isZero() const;
};

struct RouteRequest {
    uint8_t family = 0;  // AF_INET or AF_INET6
    Address destination; // always sent (with its prefix length)
    uint8_t prefixLength = 0;
    Address gateway;     // zero: none
    Address prefSource;  // zero: none
    uint32_t oif = 0;    // interface index; 0: none
    uint8_t table = 0;
    uint8_t type = 0;     // RTN_*
    uint8_t scope = 0;    // RT_SCOPE_*
    uint8_t protocol = 0; // RTPROT_*
    uint32_t metric = 0;  // always sent
    uint32_t mtu = 0;     // 0: none
    // The MTU is sent even when 0: a delete of IPv4 routes then matches only routes with
    // that MTU (0: routes without one).
    bool mtuAlways = false;
    bool onLink = false;
};

struct RuleRequest {
    uint8_t family = 0;
    Address source;
    uint8_t sourceLength = 0; // 0: from all (no source sent)
    Address destination;
    uint8_t destinationLength = 0; // 0: to all (no destination sent)
    uint32_t fwmark = 0;           // 0: none
    uint8_t table = 0;
    uint32_t priority = 0; // always sent
    uint8_t action = 0;    // FR_ACT_*
};

// Each builds one request of `messageType` with NLM_F_REQUEST | NLM_F_ACK | `extraFlags`
// into `buffer` and returns its length; 0 when it does not fit in `size` bytes.
size_t buildRouteRequest(const RouteRequest& req, uint16_t messageType, uint16_t extraFlags, uint32_t seq,
                         void* buffer, size_t size);
size_t buildRuleRequest(const RuleRequest& req, uint16_t messageType, uint16_t extraFlags, uint32_t seq,
                        void* buffer, size_t size);

// Text of an address for log lines ("10.0.0.1", "2001:db8::1").
std::string addressText(uint8_t family, const Address& address);

} // namespace netlinkutils
