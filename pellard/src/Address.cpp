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
    for (unsigned bit = prefix; bit < 128; ++bit)
        bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
}

unsigned maxPrefix(int family)
{
    return family == AF_INET ? 32 : 128;
}

} // namespace pellard
