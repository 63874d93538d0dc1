// The ini parser through RouteConfigParser, on the bytes as a file. One parser reads
// every input in turn, taking over the blocks of the last input that come back
// unchanged; what it gives must be what inih reading the whole file gives. A second one
// is told whether the service took each reading it gave, and so gives only the routes that
// changed since the last one taken: put in place of their sections in what the service
// holds, they must give the same.
#include "pellard/RouteConfigParser.h"
#include "WholeReading.h"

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
    // Now and then the service does not take a reading (its reload failed): it goes on
    // with what it held.
    const bool given = changes != nullptr;
    const bool taken = given && size % 7 != 3;
    if (taken) {
        if (changes->routeChangesOnly) {
            if (held == nullptr || !pellardtest::putInPlace(*held, *changes))
                std::abort();
        } else {
            delete held;
            held = changes.release();
        }
    }
    if (given)
        served->readingTaken(taken);
    // The reference: inih's reading of the whole file.
    write(pellardtest::readWhole(bytes));
    RouteConfigParser whole(path);
    std::unique_ptr<Config> reference(whole.parse());
    if (pellardtest::describe(config.get()) != pellardtest::describe(reference.get()))
        std::abort();
    if (taken && pellardtest::describe(held) != pellardtest::describe(reference.get()))
        std::abort();
    return 0;
}
