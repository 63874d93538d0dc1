/*
 * Builds the 136-byte event record that a fake pppd writes to the plugin socket. Record::set turns
 * one textual key=value pair into a typed field: event names go through eventFromName, dotted
 * addresses through addressFromText, and other numbers through strtoull with base 0.
 * Record::encode then writes every field at a fixed byte offset in host byte order. The fields are
 * written over a buffer that was first filled with pseudo-random bytes, so callers set fields
 * first and encode last.
 */
#include "PppdRecord.h"

#include <cstdlib>
#include <cstring>
#include <map>

namespace fakepppd {

namespace {

// Copies the raw bytes of value to offset; the caller's offset must leave room for sizeof(T)
// inside the record.
template <typename T>
void put(std::array<uint8_t, recordSize>& out, size_t offset, T value)
{
    std::memcpy(out.data() + offset, &value, sizeof(value));
}

unsigned long long number(const std::string& text)
{
    // Base 0 accepts decimal, "0x" hex and leading-zero octal, e.g. "0x10" gives 16; text that
    // does not parse gives 0.
    return std::strtoull(text.c_str(), nullptr, 0);
}

} // namespace

bool eventFromName(const std::string& name, uint32_t& event)
{
    static const std::map<std::string, uint32_t> names = {
        {"LCP_UP", LCP_UP},
        {"LCP_DOWN", LCP_DOWN},
        {"IPCP_UP", IPCP_UP},
        {"IPCP_DOWN", IPCP_DOWN},
        {"AUTH_SUCCESS", AUTH_SUCCESS},
        {"AUTH_FAILURE", AUTH_FAILURE},
        {"SESSION_SUCCESS", SESSION_SUCCESS},
        {"SESSION_FAILURE", SESSION_FAILURE},
        {"STATE_INFO", STATE_INFO},
        {"LCP_NEGO_FAILURE", LCP_NEGO_FAILURE},
        {"IPCP_NEGO_FAILURE", IPCP_NEGO_FAILURE},
        {"IPCP_PROTO_REJECT", IPCP_PROTO_REJECT},
    };
    const auto found = names.find(name);
    if (found != names.end()) {
        event = found->second;
        return true;
    }
    // A name missing from the table must be all decimal digits, so "65" gives 65, while "" or
    // "0x41" return false and leave event untouched.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
        return false;
    event = static_cast<uint32_t>(number(name));
    return true;
}

uint32_t addressFromText(const std::string& text)
{
    uint32_t out = 0;
    size_t pos = 0;
    for (int octet = 0; octet < 4; ++octet) {
        const size_t end = octet < 3 ? text.find('.', pos) : text.size();
        if (end == std::string::npos || end == pos)
            return 0;
        const unsigned long value = std::strtoul(text.substr(pos, end - pos).c_str(), nullptr, 10);
        if (value > 255)
            return 0;
        out = (out << 8) | static_cast<uint32_t>(value);
        pos = end + 1;
    }
    return out;
}

bool Record::set(const std::string& key, const std::string& value)
{
    // Parsed for every key even where unused; the narrowing casts below keep only the low bits,
    // e.g. localMru=70000 stores 4464.
    const auto n = number(value);
    // An unknown event name fails here just as an unknown key does.
    if (key == "event")
        return eventFromName(value, event);
    if (key == "pid")
        pid = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 0));
    else if (key == "status_flags")
        statusFlags = n;
    else if (key == "authType")
        authType = static_cast<int32_t>(n);
    else if (key == "state")
        state = static_cast<int32_t>(n);
    else if (key == "daemon_status")
        daemonStatus = static_cast<int32_t>(n);
    else if (key == "negoLinkType")
        negoLinkType = static_cast<int32_t>(n);
    else if (key == "negoNumClasses")
        negoNumClasses = static_cast<uint8_t>(n);
    else if (key == "localMru")
        localMru = static_cast<uint16_t>(n);
    else if (key == "peerMru")
        peerMru = static_cast<uint16_t>(n);
    else if (key == "localMrru")
        localMrru = static_cast<uint16_t>(n);
    else if (key == "peerMrru")
        peerMrru = static_cast<uint16_t>(n);
    else if (key == "peerEpClass")
        peerEpClass = static_cast<int32_t>(n);
    else if (key == "peerEpLength")
        peerEpLength = static_cast<uint8_t>(n);
    else if (key == "peerEpValue")
        peerEpValue = value.substr(0, 23);
    else if (key == "negoLocalIpAddr")
        negoLocalIpAddr = addressFromText(value);
    else if (key == "negRemoteIpAddr")
        negRemoteIpAddr = addressFromText(value);
    else if (key == "iphcEnable")
        iphcEnable = static_cast<uint8_t>(n);
    else if (key == "max_period")
        maxPeriod = static_cast<uint16_t>(n);
    else if (key == "max_time")
        maxTime = static_cast<uint16_t>(n);
    else if (key == "max_header")
        maxHeader = static_cast<uint16_t>(n);
    else if (key == "tcp_space")
        tcpSpace = static_cast<uint16_t>(n);
    else if (key == "non_tcp_space")
        nonTcpSpace = static_cast<uint16_t>(n);
    else
        return false;
    return true;
}

std::array<uint8_t, recordSize> Record::encode(uint32_t junkSeed) const
{
    std::array<uint8_t, recordSize> out{};
    // Junk everywhere first (a simple LCG), then the fields on top: the bytes no field
    // covers keep the junk, as a real plugin's uninitialised bytes would.
    uint32_t x = junkSeed | 1;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        // Each byte takes bits 16 to 23 of the generator's state.
        b = static_cast<uint8_t>(x >> 16);
    }
    // The fields leave bytes 0-31, 40-47, 73, 82-83, 121 and 132-135 uncovered, so those bytes
    // keep the junk.
    put(out, 32, event);
    put(out, 36, pid);
    put(out, 48, statusFlags);
    put(out, 56, authType);
    put(out, 60, state);
    put(out, 64, daemonStatus);
    put(out, 68, negoLinkType);
    put(out, 72, negoNumClasses);
    put(out, 74, localMru);
    put(out, 76, peerMru);
    put(out, 78, localMrru);
    put(out, 80, peerMrru);
    put(out, 84, peerEpClass);
    put(out, 88, peerEpLength);
    // Zeroing the 23-byte slot first pads a short peerEpValue with NULs instead of junk; a value
    // of 23 or more bytes fills the slot with no terminator.
    std::memset(out.data() + 89, 0, 23);
    std::memcpy(out.data() + 89, peerEpValue.data(), std::min<size_t>(peerEpValue.size(), 23));
    put(out, 112, negoLocalIpAddr);
    put(out, 116, negRemoteIpAddr);
    put(out, 120, iphcEnable);
    put(out, 122, maxPeriod);
    put(out, 124, maxTime);
    put(out, 126, maxHeader);
    put(out, 128, tcpSpace);
    put(out, 130, nonTcpSpace);
    return out;
}

} // namespace fakepppd
