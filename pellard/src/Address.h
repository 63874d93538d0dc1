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

} // namespace pellard
