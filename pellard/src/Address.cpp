/*
 * Parses address text with inet_pton into 16-byte buffers. The free helpers test a text's family
 * and mask away host bits. Subnet parses its ip and mask once, so that each holds() parses only
 * the queried address and compares it with the network byte by byte under the mask.
 */
#include "Address.h"

#include <arpa/inet.h>

namespace pellard {

bool isAddress(const char* text, int family)
{
    unsigned char bytes[16];
    return inet_pton(family, text, bytes) == 1;
}

void clearHostBits(unsigned char* bytes, unsigned prefix)
{
    // Bit 0 is the high bit of byte 0; e.g. prefix 60 keeps bytes 0 to 6 and the top 4 bits of
    // byte 7.
    for (unsigned bit = prefix; bit < 128; ++bit)
        bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
}

unsigned maxPrefix(int family)
{
    return family == AF_INET ? 32 : 128;
}

Subnet::Subnet(const std::string& ip, const std::string& netmask)
{
    for (const int family : {AF_INET, AF_INET6}) {
        if (inet_pton(family, ip.c_str(), network_) != 1)
            continue;
        // Both addresses and the mask must be of one family.
        if (inet_pton(family, netmask.c_str(), mask_) == 1)
            family_ = family;
        // An ip that parses ends the search even when the mask does not; family_ then stays 0, so
        // holds() refuses every address.
        return;
    }
}

bool Subnet::holds(const std::string& address) const
{
    unsigned char bytes[16];
    if (family_ == 0 || inet_pton(family_, address.c_str(), bytes) != 1)
        return false;
    const size_t length = family_ == AF_INET ? 4 : 16;
    for (size_t i = 0; i < length; ++i)
        if ((network_[i] & mask_[i]) != (bytes[i] & mask_[i]))
            return false;
    return true;
}

} // namespace pellard
