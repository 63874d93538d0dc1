// The reading of one netlink-event packet, as the listener hands it over (the text up to
// the first NUL). The decoder alone: nothing it reads can reach a route.
#include "pellard/NetlinkEvent.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    (void)pellard::netlinkevent::decode(bytes.c_str());
    return 0;
}
