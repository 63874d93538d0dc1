// The sub-module message path: bytes as they arrive on the TCP link until it ends, joined
// into messages and run as commands (fast path recorded in memory, no pppd started).

#include "lorni/Lorni.h"
#include "quillet/PppInterfaceAdapter.h"
#include "quillet/QuilletService.h"
#include "quillet/SubmoduleReceiver.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <syslog.h>
#include <vector>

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

// The messages and dropped text that `bytes` give when read `piece` bytes at a time.
std::string receive(const std::string& bytes, size_t piece, quillet::QuilletService* run)
{
    quillet::SubmoduleReceiver receiver;
    auto now = std::chrono::steady_clock::now();
    std::string out;
    std::string seen;
    std::vector<std::string> dropped;
    for (size_t offset = 0; offset < bytes.size(); offset += piece) {
        receiver.append(bytes.data() + offset, std::min(piece, bytes.size() - offset), now);
        const std::string text = receiver.takeComplete(dropped);
        seen += text;
        if (run != nullptr && !text.empty())
            run->execute(text, out);
        now += std::chrono::milliseconds(1);
    }
    std::string rest = receiver.takeStale(now + std::chrono::seconds(1), dropped);
    std::string cut;
    rest += receiver.takeAtEnd(dropped, cut);
    seen += rest;
    if (run != nullptr && !rest.empty())
        run->execute(rest, out);
    for (const auto& d : dropped)
        seen += "|dropped:" + d;
    seen += "|cut:" + cut;
    return seen;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    quillet::QuilletService& s = service();
    if (size == 0)
        return 0;
    // The first byte picks how the rest is cut into reads.
    const size_t piece = 1 + data[0] % 64;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string seen = receive(bytes, piece, &s);
    // Whatever the cut, the same messages and the same dropped text.
    if (seen != receive(bytes, bytes.size() + 1, nullptr))
        __builtin_trap();
    // The control socket's way in too (no handler: nothing is relayed).
    std::string out;
    s.execute(bytes, out);
    return 0;
}
