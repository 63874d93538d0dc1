// Fixture files: parsed, decoded and loaded into a fresh deployment; every name in them
// taken apart as the model does.
#include "mave/Fixture.h"
#include "mave/ServiceDeployment.h"
#include "mave/detail/Json.h"
#include "oam/detail/EventLoop.h"
#include "plinth/UlmoSysLog.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static oam::detail::EventLoop loop;
    // Refused inputs log a line each: keep them out of the host's log.
    static const bool quiet = (plinth::setLogWriter([](int, char const*) {}), true);
    (void)quiet;
    const std::string text(reinterpret_cast<char const*>(data), size);

    // Any text as a name: never undefined, never a crash.
    mave::DistName name(text);
    (void)name.getParent();
    (void)name.getInstanceId();
    (void)name.getFirstAncestor(mave::ClassName("RAT"));
    (void)mave::DistName::make(text);

    std::vector<mave::FixtureMo> mos;
    try {
        mos = mave::decodeFixture(mave::detail::json::parse(text));
    } catch (mave::detail::json::DecodeError const&) {
        return 0;
    }
    auto deployment = mave::ServiceDeployment::createServiceDeployment(0xf00e, {}, 0, {});
    std::vector<mave::storage::MoBaseCPtr> list;
    std::vector<bool> local;
    for (auto const& m : mos) {
        list.push_back(m.mo);
        local.push_back(m.local);
        (void)mave::encodeMo(*m.mo).dump();
    }
    std::string error;
    const bool loaded = deployment->load(list, local, error);
    if (!loaded && deployment->moCount() != 0)
        __builtin_trap();   // a refused load leaves the store as it was
    deployment.reset();
    loop.finish();
    return 0;
}
