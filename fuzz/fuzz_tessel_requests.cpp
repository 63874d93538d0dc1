// Requests as peers post them to Tessel: configuration, activation, layout and timings
// requests with any field values, calculator answers, deletions, raw update messages and
// failing commits, in any order, all arriving as model messages at a deployment with the
// request gateway, the request handlers and the timings service behind it, wired as
// Tessel wires them. Each input runs against a fresh deployment holding a small station
// tree; the loop runs between steps.
#include "RequestHandlers/RequestHandlersService.h"
#include "TestMaveService.h"
#include "TimingsService/OamLoopback.h"
#include "TimingsService/StateFactory.h"
#include "TimingsService/TimingsService.h"

#include "incomingReqGateway/IncomingReqGateway.h"

#include "mave/Classes.h"
#include "mave/ServiceDeployment.h"
#include "oam/Context.h"
#include "oam/detail/EventLoop.h"
#include "oam/detail/EventLoopback.h"
#include "oam/tolk/Message.h"
#include "plinth/UlmoSysLog.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstdint>

namespace {

using Json = nlohmann::json;
using mave::DistName;

// The request class MOs are created under this root; request() builds their names from it.
const std::string root = "MRBTS-1/RAT-1/TESSEL-1";
const std::string group = "MRBTS-1/RAT-1/DCS-1/CALCULATION_GROUP-1";
// A channel whose timings calculation gets as far as its first task.
const std::string channel = "MRBTS-1/RAT-1/MCTRL-2/BBTOP_M-3/CELL_M-1/CHANNEL_M-1";

using oam::detail::EventLoopback;

// The small station tree loaded at the start of each input: two DCS nodes, each with a calculation
// group whose dataRootDN points at a different subtree, plus cells and channels under both.
Json station()
{
    return Json::array({
        {{"dn", "MRBTS-1"}},
        {{"dn", "MRBTS-1/RAT-1"}},
        {{"dn", "MRBTS-1/RAT-1/DCS-1"}, {"local", true}},
        {{"dn", "MRBTS-1/RAT-1/DCS-2"}},
        {{"dn", "MRBTS-1/RAT-1/BBTOP_M-1"}, {"data", {{"label", "bb"}, {"members", {"x"}}}}},
        {{"dn", "MRBTS-1/RAT-1/BBTOP_M-1/MCTRL-1"}},
        {{"dn", "MRBTS-1/RAT-1/BBTOP_M-1/MCTRL-1/CELL_M-1"}},
        {{"dn", "MRBTS-1/RAT-1/BBTOP_M-1/MCTRL-1/CELL_M-1/CHANNEL_M-1"}},
        {{"dn", "MRBTS-1/RAT-1/BBTOP_M-2"}},
        {{"dn", group}, {"data", {{"dataRootDN", "MRBTS-1/RAT-1/BBTOP_M-1"}}}},
        {{"dn", "MRBTS-1/RAT-1/MCTRL-2"}},
        {{"dn", "MRBTS-1/RAT-1/MCTRL-2/BBTOP_M-3"}},
        {{"dn", "MRBTS-1/RAT-1/MCTRL-2/BBTOP_M-3/CELL_M-1"}},
        {{"dn", channel}},
        {{"dn", "MRBTS-1/RAT-1/DCS-2/CALCULATION_GROUP-1"}, {"data", {{"dataRootDN", "MRBTS-1/RAT-1/MCTRL-2/BBTOP_M-3"}}}},
    });
}

// Names worth hitting, and any text.
std::string name(FuzzedDataProvider& in)
{
    // Known names (cells, channels, the root, the group, an empty text, a relative one) mixed with
    // random text, so lookups both hit and miss.
    static const std::vector<std::string> known = {
        "MRBTS-1/RAT-1/BBTOP_M-1/MCTRL-1/CELL_M-1",
        "MRBTS-1/RAT-1/BBTOP_M-2/CELL_M-1",
        "MRBTS-1/RAT-1/BBTOP_M-7/CELL_M-1",
        "MRBTS-1/RAT-1/CELL_M-1",
        "MRBTS-1/RAT-1/BBTOP_M-1/MCTRL-1/CELL_M-1/CHANNEL_M-1",
        channel,
        root,
        group,
        "MRBTS-1/RAT-1/DCS-1",
        "",
        "BBTOP_M-1/CELL_M-1",
    };
    // Half the draws take a known name. Once the input is used up, ConsumeBool yields false and
    // the random string is empty.
    if (in.ConsumeBool())
        return known[in.ConsumeIntegralInRange<std::size_t>(0, known.size() - 1)];
    return in.ConsumeRandomLengthString(80);
}

Json names(FuzzedDataProvider& in)
{
    Json list = Json::array();
    // Zero to four names; zero gives an empty JSON array, not null.
    const auto n = in.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < n; ++i)
        list.push_back(name(in));
    return list;
}

// An MO that exists now, to answer or to delete.
std::string existing(mave::ImView& all, FuzzedDataProvider& in)
{
    // Picks from every MO the expanded view holds now, so deletions follow what earlier steps
    // created or removed.
    auto mos = all.getGraphMos();
    // An empty view still yields a name: the root's.
    if (mos.empty())
        return root;
    return mos[in.ConsumeIntegralInRange<std::size_t>(0, mos.size() - 1)]->getDistName().getString();
}

std::string task(mave::ImView& all, FuzzedDataProvider& in)
{
    // Tasks the handlers have created so far under any group; answers go below one of them.
    auto tasks = all.find(mave::MoBaseT<mave::CALCULATE_VM_LAYOUT_TASK>::className, {});
    // With no task yet, the answers go under task 1 of the first calculation group, a name that
    // may not exist.
    if (tasks.empty())
        return group + "/CALCULATE_VM_LAYOUT_TASK-1";
    return tasks[in.ConsumeIntegralInRange<std::size_t>(0, tasks.size() - 1)]->getDistName().getString();
}

void send(mave::ServiceDeployment& deployment, std::string const& payload)
{
    // Wraps the text as an IMUpdateNotification model message and hands the handler the address of
    // its payload pointer, the same way any model update reaches the deployment.
    oam::tolk::Message message(mave::ServiceDeployment::IMUpdateNotification, payload, 1, nullptr);
    void* p = message.payload();
    deployment.handle_IMUpdateNotification(&p);
}

void send(mave::ServiceDeployment& deployment, Json const& message)
{
    // Compact dump; error_handler_t::replace turns invalid UTF-8 in fuzzed strings into
    // replacement characters instead of throwing.
    send(deployment, message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Json request(std::string const& cls, int n, Json data)
{
    // For example, request("ACTIVATION_REQ", 3, d) gives dn
    // "MRBTS-1/RAT-1/TESSEL-1/ACTIVATION_REQ-3" with data d.
    return Json{{"dn", root + "/" + cls + "-" + std::to_string(n)}, {"data", std::move(data)}};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // The loop and its loopback are static: they are built once per process and shared by every
    // input.
    static oam::detail::EventLoop loop;
    static EventLoopback loopback(loop);
    // Quiet, unless FUZZ_LOG is set (to see what a seed does).
    static const bool quiet =
        (plinth::setLogWriter(std::getenv("FUZZ_LOG") ? [](int, char const* text) { std::fprintf(stderr, "%s\n", text); }
                                                      : [](int, char const*) {}),
         true);
    (void)quiet;
    // Every choice below draws from this one provider, so one input always replays the same
    // sequence of steps.
    FuzzedDataProvider in(data, size);

    // A fresh deployment for each input, so MOs from one input never reach the next.
    auto deployment = mave::ServiceDeployment::createServiceDeployment(0xf00d, {}, 10, {});
    // The station arrives through the same update path as the fuzzed messages.
    send(*deployment, Json{{"created", station()}});
    auto all = deployment->imViewFactory()->create();
    std::vector<mave::ClassName> every;
    for (std::size_t i = 0; i < mave::detail::classCount(); ++i)
        every.push_back(mave::ClassName::fromIndex(i));
    // Expanded over every class index, so getGraphMos and find see MOs of any class.
    all->expand(every, boost::none);
    bool refuse = false;
    // The veto reads refuse by reference, so case 8 switches commit refusal on and off between
    // steps.
    deployment->setCommitVeto([&](std::vector<mave::storage::MoBaseCPtr> const&, std::vector<DistName> const&) {
        return refuse;
    });

    {
        // The gateway, handlers and timings service live in this block, so they are destroyed
        // before the views and the deployment are reset below.
        toolkittest::TestMaveService service(*deployment);
        oamtoolkit::incomingreqgateway::IncomingReqGateway<mave::TESSEL> gateway(&service);
        gateway.setUp(oam::Context(nullptr, nullptr, nullptr));
        oamtoolkit::mavewrapper::MaveWrapperInterface wrapper(deployment->imViewFactory()->create());
        auto timings = std::make_shared<tessel::ts::TimingsService>(
            deployment->imViewFactory()->create(),
            std::make_shared<tessel::ts::OamLoopback>(oam::AccessPtr<oam::tolk::ILoopback>(&loopback)),
            tessel::ts::StateFactory::create());
        tessel::requesthandlers::RequestHandlersService handlers(wrapper, timings);
        // Requests the gateway takes from the model are passed on to these handlers.
        gateway.registerReqHandler(handlers);

        // Numbers the requests of each step, so steps never reuse a request name; case 6 adds 1000
        // for its second request, which stays apart from every other n in at most 24 steps.
        int n = 0;
        // At most 24 steps, and fewer when the input runs out first.
        for (int step = 0; step < 24 && in.remaining_bytes() > 0; ++step) {
            ++n;
            // Eleven kinds of step; 10 falls to the default.
            switch (in.ConsumeIntegralInRange<int>(0, 10)) {
            case 0:
                // Up to 512 bytes of arbitrary text, JSON or not, straight into the update
                // handler.
                send(*deployment, in.ConsumeRandomLengthString(512));
                break;
            case 1:
                // Any mode from 0 to 255, with fuzzed target names.
                send(*deployment, Json{{"created", {request("CONFIGURATION_REQ", n,
                                                            {{"configurationDN", name(in)},
                                                             {"targetDNs", names(in)},
                                                             {"comment", in.ConsumeRandomLengthString(16)},
                                                             {"mode", in.ConsumeIntegral<std::uint8_t>()}})}}}
                                      );
                break;
            case 2:
                send(*deployment,
                     Json{{"created", {request("ACTIVATION_REQ", n,
                                               {{"configurationViewDNs", names(in)}, {"activate", in.ConsumeBool()}})}}}
                         );
                break;
            case 3:
                send(*deployment,
                     Json{{"created", {request("CALCULATE_VM_LAYOUT_REQ", n, {{"cells", names(in)}})}}});
                break;
            case 4: {
                // A calculator's answers: one or two under a task, created or updated.
                const std::string t = task(*all, in);
                Json answers = Json::array();
                const int count = in.ConsumeIntegralInRange<int>(1, 2);
                for (int i = 1; i <= count; ++i)
                    answers.push_back({{"dn", t + "/RESULT-" + std::to_string(i)},
                                       {"data", {{"status", in.ConsumeIntegral<std::uint8_t>()}}}});
                // The answers either appear as new MOs or update existing ones, so both paths of
                // the calculator reply are hit.
                send(*deployment, Json{{in.ConsumeBool() ? "created" : "updated", answers}});
                break;
            }
            case 5:
                // Deletes something that exists now: a request, a task, a result or part of the
                // station.
                send(*deployment, Json{{"deleted", {existing(*all, in)}}});
                break;
            case 6: {
                // Two requests of one kind in one message.
                const char* cls = in.ConsumeBool() ? "CONFIGURATION_REQ" : "ACTIVATION_REQ";
                // Both requests have empty data and the same class, so one notification carries
                // two competing requests.
                send(*deployment,
                     Json{{"created", {request(cls, n, Json::object()), request(cls, n + 1000, Json::object())}}}
                         );
                break;
            }
            case 7:
                send(*deployment,
                     Json{{"created", {request("CALCULATE_TIMINGS_REQ", n,
                                               {{"channels", names(in)}, {"flag", in.ConsumeIntegral<std::uint8_t>()}})}}}
                         );
                break;
            case 8:
                // Takes effect for every commit from here on until toggled again.
                refuse = !refuse;
                break;
            case 9:
                // A single loop pass, leaving later work pending while the next message arrives.
                loop.runOnce(0);
                break;
            default:
                // A new RAT, or the root's parent gone.
                send(*deployment, in.ConsumeBool() ? Json{{"created", {{{"dn", "MRBTS-1/RAT-2"}}}}}
                                                   : Json{{"deleted", {"MRBTS-1/RAT-1"}}});
                break;
            }
            // Sometimes drains the loop fully between steps, so steps see both settled and
            // unsettled states.
            if (in.ConsumeBool())
                while (loop.runOnce(0)) {
                }
        }
        // Full drain before the checks, so nothing posted by the handlers is still pending.
        while (loop.runOnce(0)) {
        }
        // Any state outside 0 to 2 traps.
        if (gateway.configurationState() < 0 || gateway.configurationState() > 2 || gateway.activationState() < 0 ||
            gateway.activationState() > 2)
            __builtin_trap();
        // The handlers here confirm at once: once the loop has drained, no request is
        // left in progress.
        if (gateway.configurationState() == 1 || gateway.activationState() == 1)
            __builtin_trap();
    }
    // Teardown order: the view, then the deployment that made it, then the static loop is finished
    // before the next input.
    all.reset();
    deployment.reset();
    loop.finish();
    return 0;
}
