// The VM-layout handler over a real deployment; the test plays the calculator by
// writing RESULTs under the tasks.
#include "ToolkitTestSupport.h"

#include "RequestHandlers/CalculateVmLayoutReqHandler.h"

#include <syslog.h>

namespace {

using namespace toolkittest;
using mave::DistName;
using mave::storage::MoBaseCPtr;
using oamtoolkit::mavewrapper::MaveWrapperInterface;
using tessel::requesthandlers::calculatevmlayoutreqhandler::CalculateVmLayoutReqHandler;

// Fixture names: group1 already serves BBTOP_M-1, so cell1 finds it, while BBTOP_M-2 has no group
// and cell2 makes one be created.
const std::string root = "RAT-1/TESSEL-1";
const std::string prefix = "490005 [CalculateVmLayoutReqHandler] ";
const std::string group1 = "RAT-1/DCS-1/CALCULATION_GROUP-1";
const std::string cell1 = "RAT-1/BBTOP_M-1/MCTRL-1/CELL_M-1";
const std::string cell2 = "RAT-1/BBTOP_M-2/MCTRL-1/CELL_M-1";

class Layout : public ModelTest {
protected:
    void SetUp() override
    {
        // BBTOP_M-2 gets distinct fields so the test can check what a new group copies from it.
        mave::BBTOP_M bb2;
        bb2.label = "bb-2";
        bb2.variant = "B";
        bb2.members = {"p", "q"};
        mave::CALCULATION_GROUP g1;
        g1.dataRootDN = "RAT-1/BBTOP_M-1";
        // The flags run parallel to the MOs; only RAT-1/DCS-1 is flagged, and it is the single
        // local DCS that getDcsDn finds.
        load({mo<mave::RAT>("RAT-1"), mo<mave::TESSEL>(root), mo<mave::DCS>("RAT-1/DCS-1"),
              mo<mave::DCS>("RAT-1/DCS-2"), mo<mave::BBTOP_M>("RAT-1/BBTOP_M-1"),
              mo<mave::BBTOP_M>("RAT-1/BBTOP_M-2", bb2), mo<mave::CALCULATION_GROUP>(group1, g1)},
             {false, false, true, false, false, false, false});
    }
    // Each start uses a new view, and the handler is built after SetUp, so any arrangement made
    // before start is already in the model it sees.
    void start()
    {
        handler = std::make_unique<CalculateVmLayoutReqHandler>(MaveWrapperInterface(newView()), DistName(root));
        handler->run();
    }
    std::string request(int n, std::vector<std::string> const& cells)
    {
        const std::string dn = root + "/CALCULATE_VM_LAYOUT_REQ-" + std::to_string(n);
        mave::CALCULATE_VM_LAYOUT_REQ data;
        data.cells = cells;
        EXPECT_TRUE(store().commit({mo<mave::CALCULATE_VM_LAYOUT_REQ>(dn, data)}, {}));
        // drain lets the handler process the commit before the DN is returned, so callers can
        // check tasks and answers at once.
        drain();
        return dn;
    }
    // The calculator's answers under a task, in one commit.
    void answer(std::string const& task, std::vector<int> statuses)
    {
        std::vector<MoBaseCPtr> results;
        int n = 0;
        for (int status : statuses) {
            mave::RESULT data;
            data.status = static_cast<mave::RESULT::EStatus>(status);
            results.push_back(mo<mave::RESULT>(task + "/RESULT-" + std::to_string(++n), data));
        }
        ASSERT_TRUE(store().commit(results, {}));
        drain();
    }
    int status(std::string const& dn)
    {
        auto found = get(dn);
        // -1 marks a missing RESULT, distinct from any status the tests use.
        return found ? boost::static_pointer_cast<mave::MoBaseT<mave::RESULT> const>(found)->data.status : -1;
    }
    std::vector<std::string> tasks()
    {
        std::vector<std::string> out;
        for (auto const& m : store().find(cls<mave::CALCULATE_VM_LAYOUT_TASK>(), {}))
            out.push_back(m->getDistName().getString());
        return out;
    }

    std::unique_ptr<CalculateVmLayoutReqHandler> handler;
};

TEST_F(Layout, ARequestGetsATaskUnderItsGroupAndTheCalculatorsStatus)
{
    start();
    const auto first = request(1, {cell1, cell2});
    const std::string task1 = group1 + "/CALCULATE_VM_LAYOUT_TASK-1";
    EXPECT_EQ(tasks(), std::vector<std::string>{task1});
    EXPECT_EQ(status(first + "/RESULT-1"), -1);
    answer(task1, {0});
    EXPECT_EQ(status(first + "/RESULT-1"), 0);
    EXPECT_TRUE(tasks().empty());
    EXPECT_TRUE(log.has(LOG_INFO, prefix + "Handling CALCULATE_VM_LAYOUT_TASK/RESULT"));
    EXPECT_TRUE(log.has(LOG_INFO, prefix + "Adding new RESULT with DN: " + first + "/RESULT-1"));

    // The next task of the group has the next number; statuses pass through as they come.
    for (int s : {1, 4, 7}) {
        SCOPED_TRACE(s);
        const auto req = request(s + 1, {cell1});
        // Task numbers are not reused after deletion. For s = 1, 4, 7 the requests are 2, 5, 8 and
        // their tasks are TASK-2, TASK-3, TASK-4, following TASK-1 of the first request.
        const auto task = group1 + "/CALCULATE_VM_LAYOUT_TASK-" + std::to_string(s == 1 ? 2 : s == 4 ? 3 : 4);
        EXPECT_EQ(tasks(), std::vector<std::string>{task});
        answer(task, {s});
        EXPECT_EQ(status(req + "/RESULT-1"), s);
    }
}

TEST_F(Layout, RequestsThatCannotBeServedGetStatus4)
{
    struct Case {
        char const* what;
        std::vector<std::string> cells;
        std::function<void()> arrange;
        std::vector<std::string> errors;
    };
    auto noLocalDcs = [this] { ASSERT_TRUE(store().commit({}, {DistName("RAT-1/DCS-1")})); };
    auto twoLocalDcs = [this] { load({mo<mave::DCS>("RAT-1/DCS-3")}, {true}); };
    const std::vector<Case> cases = {
        {"no cells", {}, nullptr, {"No cells to calculate"}},
        {"no local DCS", {cell1}, noLocalDcs, {"Cannot get DCS"}},
        {"two local DCSs", {cell1}, twoLocalDcs, {"Cannot get DCS"}},
        {"first cell without BBTOP_M", {"RAT-1/CELL_M-9", cell1}, nullptr,
         {"No BBTOP_M ancestor in RAT-1/CELL_M-9"}},
        {"first cell not a name", {"no name at all"}, nullptr, {"No BBTOP_M ancestor in no name at all"}},
        {"no group and the BBTOP_M not readable", {"RAT-1/BBTOP_M-7/CELL_M-1"}, nullptr,
         {"Cannot create calculation group"}},
        {"the group's commit fails", {cell2}, [this] { refuseClass(cls<mave::CALCULATION_GROUP>()); },
         {"Cannot create calculation group"}},
        {"the task's commit fails", {cell1}, [this] { refuseClass(cls<mave::CALCULATE_VM_LAYOUT_TASK>()); },
         {"Cannot create CALCULATE_VM_LAYOUT_TASK under " + group1}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case rebuilds the model from scratch, so one case's arrangement or refusals do not
        // leak into the next.
        reset();
        SetUp();
        if (c.arrange)
            c.arrange();
        start();
        // The log is cleared after start, so only lines from handling the request are counted.
        log.clear();
        const auto req = request(1, c.cells);
        EXPECT_EQ(status(req + "/RESULT-1"), 4);
        EXPECT_TRUE(tasks().empty());
        std::vector<std::string> errors;
        for (auto const& line : log.lines())
            if (line.priority == LOG_ERR && line.text.rfind(prefix, 0) == 0)
                errors.push_back(line.text.substr(prefix.size()));
        // Comparing the full list of errors shows that each failing case logs exactly one error
        // and stops there.
        EXPECT_EQ(errors, c.errors);
        // Nothing was made under the DCS in place of a group.
        EXPECT_TRUE(store().find(cls<mave::CALCULATION_GROUP>(), [](MoBaseCPtr const& m) {
                                return m->getDistName().getString() != group1;
                            }).empty());
    }
}

TEST_F(Layout, AMissingGroupIsMadeFromTheBbtop)
{
    start();
    const auto req = request(1, {cell2});
    EXPECT_TRUE(log.has(LOG_WARNING, prefix + "No matching calculation group under DCS - creating new"));
    EXPECT_TRUE(log.has(LOG_INFO, prefix + "Creating MoCalculation_group under RAT-1/DCS-1 with dataRootDN = "
                                           "RAT-1/BBTOP_M-2"));
    // The new group is number 2 because CALCULATION_GROUP-1 already exists under DCS-1.
    auto made = boost::static_pointer_cast<mave::MoBaseT<mave::CALCULATION_GROUP> const>(
        get("RAT-1/DCS-1/CALCULATION_GROUP-2"));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->data.dataRootDN, "RAT-1/BBTOP_M-2");
    EXPECT_EQ(made->data.label, "bb-2");
    EXPECT_EQ(made->data.variant, "B");
    EXPECT_EQ(made->data.members, (std::vector<std::string>{"p", "q"}));
    EXPECT_EQ(tasks(), std::vector<std::string>{"RAT-1/DCS-1/CALCULATION_GROUP-2/CALCULATE_VM_LAYOUT_TASK-1"});
    // The next request of that BBTOP_M finds it.
    log.clear();
    // The second request finds the group made by the first, so no warning appears and a second
    // task is added beside the first.
    request(2, {cell2});
    EXPECT_TRUE(log.containing("creating new").empty());
    EXPECT_EQ(tasks().size(), 2u);
}

TEST_F(Layout, OfTwoGroupsServingOneBbtopTheFirstIsUsed)
{
    mave::CALCULATION_GROUP g;
    g.dataRootDN = "RAT-1/BBTOP_M-1";
    // The extra group is committed before the handler starts and also serves BBTOP_M-1; it is the
    // one chosen.
    ASSERT_TRUE(store().commit({mo<mave::CALCULATION_GROUP>("RAT-1/DCS-1/CALCULATION_GROUP-0", g)}, {}));
    start();
    request(1, {cell1});
    EXPECT_EQ(tasks(), std::vector<std::string>{"RAT-1/DCS-1/CALCULATION_GROUP-0/CALCULATE_VM_LAYOUT_TASK-1"});
}

TEST_F(Layout, AnExistingAnswerIsOverwrittenWithStatus1)
{
    start();
    const auto req = request(1, {cell1});
    // A RESULT-1 placed under the request beforehand makes the handler's answer come out as
    // Refused.
    ASSERT_TRUE(store().commit({mo<mave::RESULT>(req + "/RESULT-1")}, {}));
    answer(group1 + "/CALCULATE_VM_LAYOUT_TASK-1", {0});
    EXPECT_EQ(status(req + "/RESULT-1"), 1);
    EXPECT_TRUE(log.has(LOG_ERR, prefix + "CALCULATE_VM_LAYOUT_RESULT already exist!"));
}

TEST_F(Layout, ASecondResultForAnAnsweredTaskIsIgnored)
{
    start();
    const auto req = request(1, {cell1});
    const std::string task = group1 + "/CALCULATE_VM_LAYOUT_TASK-1";
    // Two answers in one delivery: the first one counts.
    answer(task, {0, 1});
    EXPECT_EQ(status(req + "/RESULT-1"), 0);
    // No "already exist" error shows that the second RESULT never reached the answer path: the
    // task was closed by then.
    EXPECT_FALSE(log.has(LOG_ERR, prefix + "CALCULATE_VM_LAYOUT_RESULT already exist!"));
    EXPECT_EQ(log.containing("was answered already").size(), 1u);
}

TEST_F(Layout, RequestsDeletedUnderwayAreNoCrash)
{
    start();
    // Made and deleted before its delivery: read as one without cells; its answer has
    // nowhere to go.
    const std::string gone = root + "/CALCULATE_VM_LAYOUT_REQ-1";
    mave::CALCULATE_VM_LAYOUT_REQ data;
    data.cells = {cell1};
    ASSERT_TRUE(store().commit({mo<mave::CALCULATE_VM_LAYOUT_REQ>(gone, data)}, {}));
    // Created and deleted before drain, so when the notification arrives the request can no longer
    // be read.
    ASSERT_TRUE(store().commit({}, {DistName(gone)}));
    drain();
    EXPECT_TRUE(log.has(LOG_ERR, prefix + "No cells to calculate"));
    EXPECT_TRUE(log.has(LOG_ERR, prefix + "Creation of " + gone + " failed."));

    // Deleted while its task is open: the answer fails, the task is gone all the same.
    const auto req = request(2, {cell1});
    ASSERT_TRUE(store().commit({}, {DistName(req)}));
    answer(group1 + "/CALCULATE_VM_LAYOUT_TASK-1", {0});
    EXPECT_TRUE(tasks().empty());
    EXPECT_TRUE(log.has(LOG_ERR, prefix + "Creation of " + req + "/RESULT-1 failed."));
}

TEST_F(Layout, OnlyRequestsBelowTheRootAreServed)
{
    // A second TESSEL outside the handler's root.
    ASSERT_TRUE(store().commit({mo<mave::TESSEL>("RAT-1/TESSEL-2")}, {}));
    start();
    mave::CALCULATE_VM_LAYOUT_REQ data;
    data.cells = {cell1};
    ASSERT_TRUE(store().commit({mo<mave::CALCULATE_VM_LAYOUT_REQ>("RAT-1/TESSEL-2/CALCULATE_VM_LAYOUT_REQ-1", data)},
                               {}));
    drain();
    EXPECT_TRUE(tasks().empty());
    EXPECT_FALSE(exists("RAT-1/TESSEL-2/CALCULATE_VM_LAYOUT_REQ-1/RESULT-1"));
}

TEST_F(Layout, DestroyingTheHandlerEndsItsSubscriptions)
{
    start();
    request(1, {cell1});
    // After the handler is gone, request 2 gets no task and the open TASK-1 gets no answer.
    handler.reset();
    const auto req = request(2, {cell1});
    EXPECT_EQ(tasks().size(), 1u);
    answer(group1 + "/CALCULATE_VM_LAYOUT_TASK-1", {0});
    EXPECT_EQ(status(root + "/CALCULATE_VM_LAYOUT_REQ-1/RESULT-1"), -1);
    EXPECT_EQ(status(req + "/RESULT-1"), -1);
}

} // namespace
