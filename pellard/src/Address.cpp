#include "Address.h"

#include <arpa/inet.h>

namespace pellard {

bool isAddress(const char* text, int family)
{
    unsigned char bytes[16];
    return inet_pton(family, text, bytes) == 1;
}

unsigned maxPrefix(int family)
{
    return family == AF_INET ? 32 : 128;
}

} // namespace pellard
