// The timings service answered by a fuzzed calculator. The input is lines: the first is
// the request's data (JSON of CALCULATE_TIMINGS_REQ), each further one the data of a
// result written below one of the tasks still waiting (a leading digit picks which), with
// the result class of that task. The station is the example fixture. Whatever the
// answers, no task of the request outlives its CALCULATE_TIMINGS_RESULT, at most one
// result is written, and only channel names reach its channel lists.
#include "TimingsService/OamLoopback.h"
#include "TimingsService/StateFactory.h"
#include "TimingsService/TimingsService.h"

#include "mave/Classes.h"
#include "mave/Fixture.h"
#include "mave/ServiceDeployment.h"
#include "oam/detail/EventLoop.h"
#include "oam/detail/EventLoopback.h"
#include "plinth/UlmoSysLog.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace {

using mave::DistName;
using mave::MoBaseT;

using oam::detail::EventLoopback;

const std::string root = "MRBTS-1/RAT-1/TESSEL-1";
// One fixed request name, so every run posts the same request and results go under its tasks.
const std::string request = root + "/CALCULATE_TIMINGS_REQ-3";

template <class T>
mave::ClassName const& cls()
{
    return MoBaseT<T>::className;
}

// Goes by the class DistName reports for the name, whatever its parents are.
bool isChannel(std::string const& dn)
{
    return DistName(dn).getClassName() == cls<mave::CHANNEL_M>();
}

// The result class a calculator writes below a task.
std::string resultClassOf(mave::storage::MoBaseCPtr const& task)
{
    if (task->getClassName() == cls<mave::CALCULATE_TIMING_GROUPS_TASK>())
        return "CALCULATE_TIMING_GROUPS_RESULT";
    if (task->getClassName() == cls<mave::CALCULATE_TIMING_OFFSETS_TASK>())
        return "CALCULATE_TIMING_OFFSETS_RESULT";
    // Any task that is neither kind above is cast as an AXC delay task; this holds because waiting
    // only collects the three classes of taskClasses.
    auto axc = boost::static_pointer_cast<MoBaseT<mave::CALCULATE_AXC_DELAY_TASK> const>(task);
    // An unset or false referencePoint gives TIMINGS_CALC_RESULT; only a set, true one gives the
    // reference point result.
    return axc->data.referencePoint && *axc->data.referencePoint ? "CALCULATE_TIMING_REFERENCE_POINT_RESULT"
                                                                 : "TIMINGS_CALC_RESULT";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static oam::detail::EventLoop loop;
    // Logging is silenced once per process.
    static const bool quiet = (plinth::setLogWriter([](int, char const*) {}), true);
    (void)quiet;
    static EventLoopback loopback(loop);
    std::istringstream input(std::string(reinterpret_cast<char const*>(data), size));
    std::string line;
    // Empty input has no request line and ends the run at once.
    if (!std::getline(input, line))
        return 0;
    // The station is read once; its MOs never change and are shared by every run's store.
    static const auto station = [] {
        std::vector<mave::FixtureMo> read;
        std::string error;
        // An unreadable fixture traps, failing every run alike.
        if (!mave::readFixture(STATION_PATH, read, error))
            __builtin_trap();
        std::pair<std::vector<mave::storage::MoBaseCPtr>, std::vector<bool>> mos;
        for (auto const& mo : read) {
            mos.first.push_back(mo.mo);
            mos.second.push_back(mo.local);
        }
        return mos;
    }();
    // A fresh deployment per input, loaded with the shared station MOs and their local flags.
    auto deployment = mave::ServiceDeployment::createServiceDeployment(0xf0f0, {}, 0, {});
    std::string error;
    if (!deployment->load(station.first, station.second, error))
        __builtin_trap();
    auto calculator = deployment->imViewFactory()->create();
    std::vector<mave::ClassName> everything;
    for (std::size_t i = 0; i < mave::detail::classCount(); ++i)
        everything.push_back(mave::ClassName::fromIndex(i));
    // This view plays the calculator: it finds the waiting tasks and commits the fuzzed results.
    calculator->expand(everything, boost::none);
    auto service = std::make_shared<tessel::ts::TimingsService>(
        deployment->imViewFactory()->create(), std::make_shared<tessel::ts::OamLoopback>(&loopback),
        tessel::ts::StateFactory::create());
    service->setRoot(root);
    // Drains the loop, but stops after 100000 passes so a loop that keeps posting work cannot hang
    // a run.
    auto settle = [&] {
        for (int i = 0; i < 100000 && loop.runOnce(0); ++i) {
        }
    };

    try {
        // A line that is not JSON, or data decodeMo rejects, throws and ends the run; the service
        // only sees the request if its commit went through.
        auto made = mave::decodeMo(nlohmann::json{{"dn", request}, {"data", nlohmann::json::parse(line)}}, "request").mo;
        if (calculator->commit({made}, {}))
            service->handle(made);
    } catch (std::exception const&) {
        return 0;
    }
    settle();
    const mave::ClassName taskClasses[] = {cls<mave::CALCULATE_TIMING_GROUPS_TASK>(), cls<mave::CALCULATE_AXC_DELAY_TASK>(),
                                           cls<mave::CALCULATE_TIMING_OFFSETS_TASK>()};
    // Numbers every result name, so no two results share a dn, e.g.
    // ".../CALCULATE_TIMING_GROUPS_RESULT-2" for the second line.
    unsigned written = 0;
    while (std::getline(input, line)) {
        std::vector<mave::storage::MoBaseCPtr> waiting;
        for (auto const& c : taskClasses)
            for (auto const& task : calculator->find(c, {}))
                waiting.push_back(task);
        // Once no task waits, the remaining lines are ignored.
        if (waiting.empty())
            break;
        std::size_t pick = 0;
        if (!line.empty() && line[0] >= '0' && line[0] <= '9') {
            // For example, "7{...}" with three tasks waiting picks index 7 % 3 = 1; the digit is
            // removed so the rest parses as JSON. Without a digit the first task is answered.
            pick = static_cast<std::size_t>(line[0] - '0') % waiting.size();
            line.erase(0, 1);
        }
        auto const& task = waiting[pick];
        const std::string resultClass = resultClassOf(task);
        const std::string dn = task->getDistName().getString() + "/" + resultClass + "-" + std::to_string(++written);
        try {
            auto result =
                mave::decodeMo(nlohmann::json{{"dn", dn}, {"class", resultClass}, {"data", nlohmann::json::parse(line)}},
                               "result")
                    .mo;
            // A refused commit is ignored; the loop still settles afterwards.
            calculator->commit({result}, {});
        } catch (std::exception const&) {
            // A malformed line is skipped without settling; written has already counted it, so the
            // numbering skips one.
            continue;
        }
        settle();
    }
    settle();

    // The checks run on what the calculator view holds after the final drain.
    auto results = calculator->find(cls<mave::CALCULATE_TIMINGS_RESULT>(), {});
    if (results.size() > 1)
        __builtin_trap();
    if (results.size() == 1) {
        // Once the result exists, no task of the three classes may remain.
        for (auto const& c : taskClasses)
            if (!calculator->find(c, {}).empty())
                __builtin_trap();
        auto const& r = boost::static_pointer_cast<MoBaseT<mave::CALCULATE_TIMINGS_RESULT> const>(results[0])->data;
        // Any status above 2 traps.
        if (r.status > 2)
            __builtin_trap();
        for (auto const* list : {&r.successChannels, &r.additionalChannels1, &r.additionalChannels2})
            for (auto const& dn : *list)
                if (!isChannel(dn))
                    __builtin_trap();
        // Failed channels come in groups; every name in every group must also be a channel.
        for (auto const& group : r.failedChannels)
            for (auto const& dn : group.channels)
                if (!isChannel(dn))
                    __builtin_trap();
    }
    // Teardown: the service, then its views and deployment, then the shared loop is finished.
    service.reset();
    calculator.reset();
    deployment.reset();
    loop.finish();
    return 0;
}
