/*
 * Implements the failure path of TESSEL_CHECK: it prints an assertion-style message with the
 * program's short name to stderr, flushes it, and aborts.
 */
#include "Common/MaveUtils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tessel {
namespace detail {

void checkFailed(char const* expression, char const* file, unsigned line, char const* function)
{
    // program_invocation_short_name is the GNU C library's global holding the program name without
    // its directory.
    std::fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name, file, line, function,
                 expression);
    // Flushed explicitly because abort() is not required to flush open streams.
    std::fflush(stderr);
    std::abort();
}

} // namespace detail
} // namespace tessel
