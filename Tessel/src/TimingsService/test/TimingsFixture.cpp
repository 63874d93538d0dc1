/*
 * Runs the timings service inside the test process on a test event loop, over a deployment loaded
 * with the station fixture. The service works on its own view. The test works on a second view,
 * expanded over every class, through which it commits requests and calculator results and reads
 * the tasks and results the service writes. After each write, settle() runs the loop until it is
 * idle so the service can react. The answer helpers skip tasks that already have result number 1,
 * so repeated calls answer only new tasks. Log records go through a writer that stores them for
 * the text and priority checks.
 */
#include "TimingsFixture.h"

#include "plinth/UlmoSysLog.h"

#include <mutex>

namespace tstest {

const std::string root = "MRBTS-1/RAT-1/TESSEL-1";
const std::string bbtop1 = "MRBTS-1/RAT-1/MCTRL-2/BBTOP_M-1";
const std::string group1 = "MRBTS-1/RAT-1/DCS-2/CALCULATION_GROUP-1";
const std::string tg1 = bbtop1 + "/TIMING_GROUP-1";
const std::string tg2 = bbtop1 + "/TIMING_GROUP-2";

std::string ch(int cell, int channel)
{
    return bbtop1 + "/CELL_M-" + std::to_string(cell) + "/CHANNEL_M-" + std::to_string(channel);
}

namespace {
// Every read and write of the captured records holds this mutex.
std::mutex logMutex;
std::vector<LogRecord> captured;

void capture(int priority, char const* text)
{
    std::lock_guard<std::mutex> lock(logMutex);
    // A null text is stored as an empty string.
    captured.push_back({priority, text ? text : ""});
}
} // namespace

std::vector<std::vector<std::string>> failedGroups(mave::CALCULATE_TIMINGS_RESULT const& result)
{
    std::vector<std::vector<std::string>> groups;
    // One inner vector per failed entry, in the result's order.
    for (auto const& failed : result.failedChannels)
        groups.push_back(failed.channels);
    return groups;
}

void Timings::SetUp()
{
    {
        std::lock_guard<std::mutex> lock(logMutex);
        // Records are cleared before the writer is installed, so a test sees only its own records.
        captured.clear();
    }
    plinth::setLogWriter(&capture);
    deployment = mave::ServiceDeployment::createServiceDeployment(0x7e57, {}, 0, {});
    std::string error;
    ASSERT_TRUE(deployment->loadFixture(STATION_PATH, error)) << error;
    startSize = deployment->moCount();
    calculator = deployment->imViewFactory()->create();
    // Class indices 0 to classCount()-1, so the calculator view's find and getMo reach every
    // class.
    std::vector<mave::ClassName> everything;
    for (std::size_t i = 0; i < mave::detail::classCount(); ++i)
        everything.push_back(mave::ClassName::fromIndex(i));
    calculator->expand(everything, boost::none);
    view = deployment->imViewFactory()->create();
    factory = tessel::ts::StateFactory::create();
    service = std::make_shared<tessel::ts::TimingsService>(
        view, std::make_shared<tessel::ts::OamLoopback>(&loopback), factory);
    service->setRoot(root);
}

// The log writer is removed last, so anything logged while the service and loop shut down is still
// captured.
void Timings::TearDown()
{
    service.reset();
    loop.finish();
    plinth::setLogWriter(nullptr);
}

bool Timings::write(std::vector<MoBaseCPtr> const& mos, std::vector<std::string> const& deleted)
{
    return calculator->commit(mos, std::vector<DistName>(deleted.begin(), deleted.end()));
}

std::string Timings::request(std::vector<std::string> const& channels, unsigned id, std::uint8_t flag,
                             std::string const& parent)
{
    mave::CALCULATE_TIMINGS_REQ data;
    data.channels = channels;
    data.flag = flag;
    const std::string dn = parent + "/CALCULATE_TIMINGS_REQ-" + std::to_string(id);
    auto made = mo(dn, data);
    // EXPECT rather than ASSERT, so the service is handed the request even when the commit is
    // refused.
    EXPECT_TRUE(write({made}));
    service->handle(made);
    return dn;
}

std::string Timings::throughGroups(std::vector<std::string> const& channels, unsigned id, std::uint8_t flag)
{
    const std::string req = request(channels, id, flag);
    settle();
    // The service names the task after the request number, e.g. id 3 gives group1 +
    // "/CALCULATE_TIMING_GROUPS_TASK-3".
    answerTimingGroups(group1 + "/CALCULATE_TIMING_GROUPS_TASK-" + std::to_string(id));
    settle();
    return req;
}

void TimingsWithoutDelays::SetUp()
{
    Timings::SetUp();
    ASSERT_TRUE(write({}, {bbtop1 + "/AXCDELAY_L-1", bbtop1 + "/AXCDELAY_L-2", bbtop1 + "/AXCDELAY_L-3"}));
}

MoBaseCPtr Timings::timingGroup(std::string const& dn, std::vector<std::string> channels, std::uint8_t flag)
{
    mave::TIMING_GROUP data;
    data.channels = std::move(channels);
    data.referenceFlag = flag;
    return mo(dn, data);
}

void Timings::settle()
{
    // Returns only after a call of runOnce(0) reports false.
    while (loop.runOnce(0)) {
    }
}

std::vector<MoBaseCPtr> Timings::all(mave::ClassName const& className) const
{
    return calculator->find(className, {});
}

std::vector<boost::shared_ptr<MoBaseT<mave::CALCULATE_TIMINGS_RESULT> const>> Timings::results(
    std::string const& request) const
{
    std::vector<boost::shared_ptr<MoBaseT<mave::CALCULATE_TIMINGS_RESULT> const>> found;
    for (auto const& result : all<mave::CALCULATE_TIMINGS_RESULT>())
        if (result->getDistName().getString().rfind(request + "/", 0) == 0)
            found.push_back(result);
    return found;
}

mave::CALCULATE_TIMINGS_RESULT Timings::resultOf(std::string const& request) const
{
    auto found = results(request);
    EXPECT_EQ(found.size(), 1u) << "results below " << request;
    // When there is no result, a default-constructed one is returned after the expectation fails.
    return found.empty() ? mave::CALCULATE_TIMINGS_RESULT() : found.front()->data;
}

void Timings::answerTimingGroups(std::string const& task)
{
    auto made = boost::static_pointer_cast<MoBaseT<mave::CALCULATE_TIMING_GROUPS_TASK> const>(
        calculator->getMo(DistName(task)));
    ASSERT_TRUE(made) << task;
    mave::CALCULATE_TIMING_GROUPS_RESULT result;
    // Every channel of the task is returned in one successful entry.
    result.entries.emplace_back("", made->data.channels, 0);
    ASSERT_TRUE(answer(task, result));
}

void Timings::answerReferences(int ul, int dl)
{
    for (auto const& task : all<mave::CALCULATE_AXC_DELAY_TASK>()) {
        const std::string dn = task->getDistName().getString();
        // Only tasks with a reference point set and true are answered here, and each only once.
        if (!task->data.referencePoint || !*task->data.referencePoint ||
            calculator->getMo(DistName(dn + "/CALCULATE_TIMING_REFERENCE_POINT_RESULT-1")))
            continue;
        mave::CALCULATE_TIMING_REFERENCE_POINT_RESULT result;
        for (auto const& channel : task->data.channels)
            result.entries.emplace_back(channel, ul, dl, 0);
        ASSERT_TRUE(answer(dn, result));
    }
}

void Timings::answerAxc()
{
    for (auto const& task : all<mave::CALCULATE_AXC_DELAY_TASK>()) {
        const std::string dn = task->getDistName().getString();
        // Only tasks without a reference point value are answered here.
        if (task->data.referencePoint || calculator->getMo(DistName(dn + "/TIMINGS_CALC_RESULT-1")))
            continue;
        mave::TIMINGS_CALC_RESULT result;
        result.channels = task->data.channels;
        ASSERT_TRUE(answer(dn, result));
    }
}

void Timings::answerOffsets()
{
    for (auto const& task : all<mave::CALCULATE_TIMING_OFFSETS_TASK>()) {
        const std::string dn = task->getDistName().getString();
        if (calculator->getMo(DistName(dn + "/CALCULATE_TIMING_OFFSETS_RESULT-1")))
            continue;
        ASSERT_TRUE(answer(dn, mave::CALCULATE_TIMING_OFFSETS_RESULT()));
    }
}

std::vector<std::string> Timings::texts() const
{
    std::lock_guard<std::mutex> lock(logMutex);
    std::vector<std::string> result;
    for (auto const& record : captured)
        result.push_back(record.text);
    return result;
}

bool Timings::logged(std::string const& text) const
{
    return count(text) != 0;
}

bool Timings::logged(int priority, std::string const& text) const
{
    std::lock_guard<std::mutex> lock(logMutex);
    for (auto const& record : captured)
        if (record.priority == priority && record.text == text)
            return true;
    return false;
}

std::size_t Timings::count(std::string const& text) const
{
    std::lock_guard<std::mutex> lock(logMutex);
    std::size_t n = 0;
    // The comparison adds 1 for each exact match of the text, at any priority.
    for (auto const& record : captured)
        n += record.text == text;
    return n;
}

} // namespace tstest
