// Model messages as a peer sends them: the first byte picks the message identifier, the
// rest is the payload. Each input runs against a fresh deployment holding a small tree,
// with a view subscribed to it, and its deliveries are run.
#include "mave/Classes.h"
#include "mave/ServiceDeployment.h"
#include "oam/detail/EventLoop.h"
#include "plinth/UlmoSysLog.h"
#include "oam/tolk/Message.h"

#include <cstddef>
#include <cstdint>

namespace {

struct Base {
    Base()
    {
        using mave::DistName;
        using mave::MoBaseT;
        mos = {boost::make_shared<MoBaseT<mave::RAT>>(DistName("RAT-1"), mave::RAT{}),
               boost::make_shared<MoBaseT<mave::TESSEL>>(DistName("RAT-1/TESSEL-1"), mave::TESSEL{}),
               boost::make_shared<MoBaseT<mave::DCS>>(DistName("RAT-1/DCS-1"), mave::DCS{})};
    }
    std::vector<mave::storage::MoBaseCPtr> mos;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static oam::detail::EventLoop loop;
    // Refused inputs log a line each: keep them out of the host's log.
    static const bool quiet = (plinth::setLogWriter([](int, char const*) {}), true);
    (void)quiet;
    static Base base;
    static const unsigned short ids[] = {0x3623, 0x3625, 0x362A, 0x3628, 0x1B9C};
    if (size < 1)
        return 0;
    auto deployment = mave::ServiceDeployment::createServiceDeployment(0xf00d, {}, 3, {});
    std::string error;
    deployment->load(base.mos, {false, false, true}, error);
    auto view = deployment->imViewFactory()->create();
    view->expand({mave::MoBaseT<mave::RESULT>::className, mave::MoBaseT<mave::DCS>::className,
                  mave::MoBaseT<mave::TESSEL>::className},
                 mave::DistName("RAT-1"));
    std::size_t seen = 0;
    view->subscribe({mave::MoBaseT<mave::RESULT>::className, mave::MoBaseT<mave::DCS>::className},
                    [&](std::vector<mave::ClientUpdateNotification> const& notes) { seen += notes.size(); });

    const unsigned short id = ids[data[0] % 5];
    oam::tolk::Message message(id, std::string(reinterpret_cast<char const*>(data) + 1, size - 1), 1, nullptr);
    void* payload = message.payload();
    switch (id) {
    case 0x3623:
        deployment->handle_IMUpdateNotification(&payload);
        break;
    case 0x3625:
        deployment->handle_IMOperationExecuted(&payload);
        break;
    case 0x362A:
        deployment->handle_IMExecutionRequest(&payload);
        break;
    case 0x3628:
        deployment->handle_IMExecutorRegistered(&payload);
        break;
    default:
        deployment->handle_SUlmoConfigSvcRegistry(payload);
        break;
    }
    // Whatever was applied is a consistent tree the views can read.
    for (auto const& mo : view->getGraphMos())
        if (!mo->named || !mo->distName || view->getMo(*mo->distName) != mo)
            __builtin_trap();
    // Every stored MO has a valid name, its parent is stored (or it is top level) and the
    // walk from the top reaches it.
    auto all = deployment->imViewFactory()->create();
    std::vector<mave::ClassName> classes;
    for (std::size_t i = 0; i < mave::detail::classCount(); ++i)
        classes.push_back(mave::ClassName::fromIndex(i));
    all->expand(classes, boost::none);
    const auto stored = all->getGraphMos();
    if (stored.size() != deployment->moCount())
        __builtin_trap();
    for (auto const& mo : stored) {
        if (!mo->named || !mo->distName || !mo->distName->isValid() || all->getMo(*mo->distName) != mo)
            __builtin_trap();
        const mave::DistName parent = mo->distName->getParent();
        if (parent.empty() ? mo->distName->depth() != 1 : !all->getMo(parent))
            __builtin_trap();
    }
    while (loop.runOnce(0)) {
    }
    deployment.reset();
    view.reset();
    loop.finish();
    return 0;
}
