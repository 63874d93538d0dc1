#pragma once

#include <array>
#include <cstdint>
#include <string>

// The pppd event plugin's record as a peer writes it: 136 bytes in host byte order.
// Written from the plugin's point of view (byte offsets), independently of the daemon.
namespace fakepppd {

constexpr size_t recordSize = 136;

enum Event : uint32_t {
    LCP_UP = 1,
    LCP_DOWN = 64,
    IPCP_UP = 65,
    IPCP_DOWN = 66,
    AUTH_SUCCESS = 67,
    AUTH_FAILURE = 68,
    SESSION_SUCCESS = 69,
    SESSION_FAILURE = 70,
    STATE_INFO = 71,
    LCP_NEGO_FAILURE = 72,
    IPCP_NEGO_FAILURE = 73,
    IPCP_PROTO_REJECT = 74,
};

// An event name ("LCP_UP") or a number.
bool eventFromName(const std::string& name, uint32_t& event);

struct Record {
    uint32_t event = 0;
    int32_t pid = 0;
    uint64_t statusFlags = 0;
    int32_t authType = 0;
    int32_t state = 0;
    int32_t daemonStatus = 0;
    int32_t negoLinkType = 0;
    uint8_t negoNumClasses = 0;
    uint16_t localMru = 0;
    uint16_t peerMru = 0;
    uint16_t localMrru = 0;
    uint16_t peerMrru = 0;
    int32_t peerEpClass = 0;
    uint8_t peerEpLength = 0;
    std::string peerEpValue;      // at most 23 bytes; 23 leaves it unterminated
    uint32_t negoLocalIpAddr = 0; // first octet most significant
    uint32_t negRemoteIpAddr = 0;
    uint8_t iphcEnable = 0;
    uint16_t maxPeriod = 0;
    uint16_t maxTime = 0;
    uint16_t maxHeader = 0;
    uint16_t tcpSpace = 0;
    uint16_t nonTcpSpace = 0;

    // Sets one field from "key" and "value" as the fake pppd's commands name them
    // (the plugin's field names; addresses dotted). False for an unknown key.
    bool set(const std::string& key, const std::string& value);

    // The bytes; those nobody reads hold junk derived from `junkSeed`.
    std::array<uint8_t, recordSize> encode(uint32_t junkSeed = 0xA5A5A5A5) const;
};

// Dotted text to the record's form (first octet most significant); 0 when malformed.
uint32_t addressFromText(const std::string& text);

} // namespace fakepppd
