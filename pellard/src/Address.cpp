#include "Address.h"

#include <arpa/inet.h>

namespace pellard {

bool isAddress(const std::string& text, int family)
{
    unsigned char bytes[16];
    return inet_pton(family, text.c_str(), bytes) == 1;
}

unsigned maxPrefix(int family)
{
    return family == AF_INET ? 32 : 128;
}

} // namespace pellard
