#pragma once

#include <string>

namespace pellard {

// True when `text` is an address of `family` (AF_INET or AF_INET6) as inet_pton reads it:
// dotted quad for IPv4 (no shortened forms such as "10.1"), colon form for IPv6.
bool isAddress(const char* text, int family);
inline bool isAddress(const std::string& text, int family)
{
    return isAddress(text.c_str(), family);
}

// Clears every bit of the 16-byte IPv6 address after the first `prefix`.
void clearHostBits(unsigned char* bytes, unsigned prefix);

// The longest prefix of the family: 32 or 128.
unsigned maxPrefix(int family);

// An address and mask of one family, read once: a deferred retry asks it of thousands
// of gateways.
class Subnet {
public:
    Subnet(const std::string& ip, const std::string& netmask);
    // Is `address` of the subnet's family and inside it? False for any text that does
    // not read as such an address, and for every address when the ip or the mask did not.
    bool holds(const std::string& address) const;

private:
    int family_ = 0;
    unsigned char network_[16] = {};
    unsigned char mask_[16] = {};
};

} // namespace pellard
