// The reading of one trigger packet (the text up to the first NUL). The decoder alone:
// nothing it reads can reach a route.
#include "pellard/TriggerEvent.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    (void)pellard::triggerevent::decode(bytes.c_str());
    return 0;
}
