// The ini parser through RouteConfigParser, on the bytes as a file. One parser reads
// every input in turn, taking over the blocks of the last input that come back
// unchanged; what it gives must be what inih reading the whole file gives. A second one
// is told that each reading it gives is taken, and so gives only the routes that changed:
// put in place of their sections in what it gave before, they must give the same.
#include "pellard/RouteConfigParser.h"
#include "WholeReading.h"

#include <algorithm>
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
RouteConfigParser* reused = nullptr;
RouteConfigParser* served = nullptr;
// What the second parser's readings, taken one after the other, amount to.
Config* held = nullptr;

void write(const std::string& bytes)
{
    if (ftruncate(fd, 0) != 0 || pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Log lines would only cost time: let nothing but emergencies through.
    setlogmask(LOG_MASK(LOG_EMERG));
    fd = memfd_create("pellard.ini", MFD_CLOEXEC);
    if (fd < 0)
        std::abort();
    path = "/proc/self/fd/" + std::to_string(fd);
    reused = new RouteConfigParser(path);
    served = new RouteConfigParser(path);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    write(bytes);
    std::unique_ptr<Config> config(reused->parse());
    std::unique_ptr<Config> changes(served->parse());
    const bool taken = changes != nullptr;
    if (taken) {
        if (changes->routeChangesOnly) {
            if (held == nullptr)
                std::abort();
            for (const std::string& name : changes->changedRoutes)
                held->routes.erase(name);
            for (auto& [name, route] : changes->routes) {
                if (std::find(changes->changedRoutes.begin(), changes->changedRoutes.end(), name) ==
                    changes->changedRoutes.end())
                    std::abort();
                held->routes[name] = route;
            }
            held->rules = changes->rules;
            held->triggerSock = changes->triggerSock;
        } else {
            delete held;
            held = changes.release();
        }
        served->readingTaken(true);
    }
    // The reference: inih's reading of the whole file.
    write(pellardtest::readWhole(bytes));
    RouteConfigParser whole(path);
    std::unique_ptr<Config> reference(whole.parse());
    if (pellardtest::describe(config.get()) != pellardtest::describe(reference.get()))
        std::abort();
    if ((reference != nullptr) != taken ||
        (reference != nullptr && pellardtest::describe(held) != pellardtest::describe(reference.get())))
        std::abort();
    return 0;
}
