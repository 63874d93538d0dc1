#pragma once

#include <cstdint>

namespace routebench {

// The destination of route i of the route benchmarks, a /24 counted up from 11.0.0.0
// (11.a.b.0 below 65,536), in host byte order.
inline uint32_t destinationAddress(int i)
{
    return (11u << 24) + (static_cast<uint32_t>(i) << 8);
}

} // namespace routebench
