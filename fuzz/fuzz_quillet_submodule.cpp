// The sub-module message path: bytes as they arrive on the TCP link, joined into
// messages and run as commands (fast path recorded in memory, no pppd started).

#include "lorni/Lorni.h"
#include "quillet/PppInterfaceAdapter.h"
#include "quillet/QuilletService.h"
#include "quillet/SubmoduleReceiver.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <syslog.h>

namespace {

quillet::QuilletService& service()
{
    static quillet::QuilletService* s = [] {
        setlogmask(LOG_MASK(LOG_EMERG)); // keep the host's log quiet
        lorni::setMemoryLimit(64);
        auto& paths = quillet::PppInterfaceAdapter::paths();
        // Option files cannot be written there, so no pppd is ever started.
        paths.options = "/nonexistent-quillet-fuzz/options";
        paths.lock = "/nonexistent-quillet-fuzz/LCK..";
        paths.pppd = "/nonexistent-quillet-fuzz/pppd";
        return new quillet::QuilletService;
    }();
    return *s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    quillet::QuilletService& s = service();
    if (size == 0)
        return 0;
    // The first byte picks how the rest is cut into reads.
    const size_t piece = 1 + data[0] % 64;
    ++data;
    --size;
    quillet::SubmoduleReceiver receiver;
    auto now = std::chrono::steady_clock::now();
    std::string out;
    std::string dropped;
    for (size_t offset = 0; offset < size; offset += piece) {
        receiver.append(reinterpret_cast<const char*>(data) + offset, std::min(piece, size - offset), now);
        const std::string text = receiver.takeComplete(dropped);
        if (!text.empty())
            s.execute(text, out);
        now += std::chrono::milliseconds(1);
    }
    const std::string rest = receiver.takeStale(now + std::chrono::seconds(1));
    if (!rest.empty())
        s.execute(rest, out);
    // The control socket's way in too (no handler: nothing is relayed).
    s.execute(std::string(reinterpret_cast<const char*>(data), size), out);
    return 0;
}
