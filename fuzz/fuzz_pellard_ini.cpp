// The ini parser through RouteConfigParser, on the bytes as a file. One parser reads
// every input in turn, taking over the blocks of the last input that come back
// unchanged; what it gives must be what inih reading the whole file gives.
#include "pellard/RouteConfigParser.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

namespace {
int fd = -1;
std::string path;
RouteConfigParser* reused = nullptr;

void write(const std::string& bytes)
{
    if (ftruncate(fd, 0) != 0 || pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        std::abort();
}

std::string describe(const Config* config)
{
    if (config == nullptr)
        return "(refused)";
    std::ostringstream out;
    out << config->triggerSock << "\n";
    for (const auto& [name, r] : config->routes)
        out << name << "|" << r.hash() << "|" << r.gateway << "|" << r.prefsource << "|" << r.mtu << "|"
            << r.triggerId << "\n";
    for (const auto& [name, u] : config->rules)
        out << name << "|" << u.hash() << "|" << u.destination << "\n";
    return out.str();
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
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    write(bytes);
    std::unique_ptr<Config> config(reused->parse());
    // A line of blanks longer than inih's line buffer means nothing to inih, but no
    // parser cuts such a text into blocks: this reading is inih's over the whole file.
    write(bytes + "\n" + std::string(300, ' ') + "\n");
    RouteConfigParser whole(path);
    std::unique_ptr<Config> reference(whole.parse());
    if (describe(config.get()) != describe(reference.get()))
        std::abort();
    return 0;
}
