// The request handlers service with a double of the timings service.
#include "FakeTimingsService.h"
#include "ToolkitTestSupport.h"

#include "RequestHandlers/RequestHandlersService.h"

#include <syslog.h>

namespace {

using namespace toolkittest;
using handlerstest::FakeTimingsService;
using mave::DistName;
using oamtoolkit::mavewrapper::MaveWrapperInterface;
using tessel::requesthandlers::RequestHandlersService;

// The root the tests create; requests under it are delivered, while requests under the sibling
// TESSEL-2 are not.
const std::string root = "RAT-1/TESSEL-1";
// The text the service puts before its log lines; it carries the same digits as the
// RequestHandlers module id 0x490005 in the log-module table.
const std::string prefix = "490005 [RequestHandlersService] ";

// Each test starts from a model with two TESSEL objects, a calculation group and one timings
// request that already exists. The service under test is built over a wrapper view and a fake
// timings service, and the tests check the roots, starts and deliveries the fake records.
class Handlers : public ModelTest {
protected:
    void SetUp() override
    {
        // CALCULATE_TIMINGS_REQ-1 exists before any root is created, so the tests can check that
        // creating the root also delivers requests already in the model.
        load({mo<mave::RAT>("RAT-1"), mo<mave::TESSEL>(root), mo<mave::TESSEL>("RAT-1/TESSEL-2"),
              mo<mave::DCS>("RAT-1/DCS-1"), mo<mave::CALCULATION_GROUP>("RAT-1/DCS-1/CALCULATION_GROUP-1"),
              mo<mave::CALCULATE_TIMINGS_REQ>(root + "/CALCULATE_TIMINGS_REQ-1")});
        timings = std::make_shared<FakeTimingsService>();
        wrapper = std::make_unique<MaveWrapperInterface>(newView());
        // The service shares ownership of the fake; the destruction test checks that it gives that
        // share back.
        service = std::make_unique<RequestHandlersService>(*wrapper, timings);
    }
    // Commits a new request object and drains pending notifications, so any delivery has happened
    // before the test checks for it.
    void request(std::string const& dn)
    {
        ASSERT_TRUE(store().commit({mo<mave::CALCULATE_TIMINGS_REQ>(dn)}, {}));
        drain();
    }

    std::shared_ptr<FakeTimingsService> timings;
    std::unique_ptr<MaveWrapperInterface> wrapper;
    std::unique_ptr<RequestHandlersService> service;
};

// The group is read through the wrapper after construction, which shows that the constructor made
// the wrapper's view cover CALCULATION_GROUP.
TEST_F(Handlers, ConstructionWidensTheWrappersViewToTheGroups)
{
    EXPECT_EQ(names(wrapper->getAllMos(cls<mave::CALCULATION_GROUP>())),
              std::vector<std::string>{"RAT-1/DCS-1/CALCULATION_GROUP-1"});
    EXPECT_TRUE(log.has(LOG_DEBUG, prefix + "Constructor"));
    EXPECT_EQ(service->getName(), "RequestHandlersService");
}

// Each call confirms its callback exactly once, before it returns, whether or not a root exists;
// two rounds give two log lines of each kind.
TEST_F(Handlers, ConfigurationsAndActivationsAreConfirmedOnceAtOnce)
{
    for (bool withRoot : {false, true}) {
        SCOPED_TRACE(withRoot);
        if (withRoot)
            service->handleRootCreation(DistName(root));
        int confirmed = 0;
        service->handleConfiguration([&] { ++confirmed; }, boost::none, {}, RequestHandlersService::WorkingMode_2);
        EXPECT_EQ(confirmed, 1);
        service->handleActivation([&] { ++confirmed; }, {DistName("RAT-1")}, true);
        EXPECT_EQ(confirmed, 2);
    }
    EXPECT_EQ(log.count(LOG_DEBUG, prefix + "handleConfiguration"), 2u);
    EXPECT_EQ(log.count(LOG_DEBUG, prefix + "handleActivation"), 2u);
}

TEST_F(Handlers, RootCreationStartsTheTimingsAndLayoutServices)
{
    EXPECT_FALSE(service->layoutHandler());
    service->handleRootCreation(DistName(root));
    EXPECT_TRUE(log.has(LOG_INFO, prefix + "handleRootCreation: root = " + root));
    EXPECT_EQ(timings->roots, std::vector<std::string>{root});
    EXPECT_TRUE(service->layoutHandler());
    EXPECT_EQ(*service->root(), DistName(root));
    // The request that existed was delivered inside the call, like a new one.
    EXPECT_EQ(timings->started, std::vector<std::string>{root + "/CALCULATE_TIMINGS_REQ-1"});
    // REQ-2 is committed after the root exists and is delivered through the subscription.
    request(root + "/CALCULATE_TIMINGS_REQ-2");
    // Not below the root: not ours.
    request("RAT-1/TESSEL-2/CALCULATE_TIMINGS_REQ-1");
    EXPECT_EQ(timings->started,
              (std::vector<std::string>{root + "/CALCULATE_TIMINGS_REQ-1", root + "/CALCULATE_TIMINGS_REQ-2"}));
}

// A second root creation makes a new layout handler and passes the new root to the timings
// service; a request under the new root then arrives as one more delivery.
TEST_F(Handlers, ANewRootReplacesTheSubscription)
{
    service->handleRootCreation(DistName(root));
    auto* first = service->layoutHandler();
    service->handleRootCreation(DistName("RAT-1/TESSEL-2"));
    EXPECT_NE(service->layoutHandler(), first);
    EXPECT_EQ(timings->roots, (std::vector<std::string>{root, "RAT-1/TESSEL-2"}));
    const int before = timings->deliveries;
    request("RAT-1/TESSEL-2/CALCULATE_TIMINGS_REQ-1");
    EXPECT_EQ(timings->deliveries, before + 1);
}

// After the service is destroyed, a request under the old root starts nothing.
TEST_F(Handlers, NothingReachesTheTimingsServiceAfterDestruction)
{
    service->handleRootCreation(DistName(root));
    service.reset();
    const auto before = timings->started.size();
    request(root + "/CALCULATE_TIMINGS_REQ-2");
    EXPECT_EQ(timings->started.size(), before);
    // A count of 1 means the fixture is the only owner left, so the service released its share.
    EXPECT_EQ(timings.use_count(), 1);
}

} // namespace
