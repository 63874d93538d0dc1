// The ini parser through RouteConfigParser, on the bytes as a file.
#include "pellard/RouteConfigParser.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

namespace {
int fd = -1;
std::string path;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Log lines would only cost time: let nothing but emergencies through.
    setlogmask(LOG_MASK(LOG_EMERG));
    fd = memfd_create("pellard.ini", MFD_CLOEXEC);
    if (fd < 0)
        std::abort();
    path = "/proc/self/fd/" + std::to_string(fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    RouteConfigParser parser(path);
    std::unique_ptr<Config> config(parser.parse());
    if (config) {
        // What the parser takes, the rest of the daemon walks: identities must be usable.
        for (const auto& [section, route] : config->routes)
            (void)route.hash();
        for (const auto& [section, rule] : config->rules)
            (void)rule.hash();
    }
    return 0;
}
