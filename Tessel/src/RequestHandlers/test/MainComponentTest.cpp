// The main component set up as the framework sets it up, after the model service and
// the gateway, on a real communication point and loop: the handler it registers, the
// timings service behind it, and the root told to it when the RAT was there first.
#include "ToolkitTestSupport.h"

#include "RequestHandlers/MainComponent.h"

#include "oam/Context.h"
#include "oam/tolk/CommunicationPoint.h"
#include "oam/detail/EventLoopback.h"

#include <cstdlib>
#include <syslog.h>
#include <unistd.h>

namespace {

using namespace toolkittest;
using mave::DistName;

using oam::detail::EventLoopback;

class Wiring : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/maincomponent.XXXXXX";
        ASSERT_TRUE(::mkdtemp(dir));
        directory = dir;
        point = std::make_unique<oam::tolk::CommunicationPoint>(loop, directory + "/point", 0x4949);
    }
    void TearDown() override
    {
        main.reset();
        gateway.reset();
        service.reset();
        point.reset();
        loop.finish();
        ::rmdir(directory.c_str());
    }
    oam::Context context() { return oam::Context(point.get(), &point->dispatcher(), &loopback); }
    // Model updates as a peer sends them.
    void receive(std::string const& payload)
    {
        point->dispatcher().dispatch(oam::tolk::Message(0x3623, payload, 1, point.get()));
        while (loop.runOnce(0)) {
        }
    }
    // The three components, registered and set up in main's order.
    void setUpAll()
    {
        service = std::make_unique<oamtoolkit::MaveService>(mave::Filter(), true, 100);
        gateway = std::make_unique<oamtoolkit::incomingreqgateway::IncomingReqGateway<mave::TESSEL>>(
            oam::AccessPtr<oamtoolkit::IMaveService>(service.get()));
        main = std::make_unique<tessel::requesthandlers::MainComponent>(*service, *gateway);
        service->setUp(context());
        gateway->setUp(context());
    }
    mave::storage::MoBaseCPtr get(std::string const& dn)
    {
        auto view = service->imViewFactory()->create();
        view->expand({DistName(dn).getClassName()}, boost::none);
        return view->getMo(DistName(dn));
    }

    LogRecorder log;
    oam::detail::EventLoop loop;
    EventLoopback loopback{loop};
    std::string directory;
    std::unique_ptr<oam::tolk::CommunicationPoint> point;
    std::unique_ptr<oamtoolkit::MaveService> service;
    std::unique_ptr<oamtoolkit::incomingreqgateway::IncomingReqGateway<mave::TESSEL>> gateway;
    std::unique_ptr<tessel::requesthandlers::MainComponent> main;
};

TEST_F(Wiring, TheHandlerRegisteredAfterTheRootIsToldItAndServesTimingsRequests)
{
    setUpAll();
    receive(R"({"created":[{"dn":"MRBTS-1"},{"dn":"MRBTS-1/RAT-1"}]})");
    ASSERT_TRUE(gateway->rootDn());
    ASSERT_EQ(*gateway->rootDn(), DistName("MRBTS-1/RAT-1/TESSEL-1"));
    // The root exists before the main component registers its handler.
    EXPECT_FALSE(main->handler());
    main->setUp(context());
    ASSERT_TRUE(main->handler());
    EXPECT_EQ(log.count(LOG_INFO, "300001 [TESSELIncomingReqGateway] Registering new req handler: "
                                  "RequestHandlersService number of handlers: 1"),
              1u);
    ASSERT_TRUE(main->handler()->root());
    EXPECT_EQ(*main->handler()->root(), DistName("MRBTS-1/RAT-1/TESSEL-1"));
    EXPECT_TRUE(main->handler()->layoutHandler());

    // The timings service is the real one: a request it cannot serve (no channel) runs
    // through its states on the loop and ends in a failed result under the request.
    receive(R"({"created":[{"dn":"MRBTS-1/RAT-1/TESSEL-1/CALCULATE_TIMINGS_REQ-1","data":{"channels":[]}}]})");
    auto result = boost::dynamic_pointer_cast<mave::MoBaseT<mave::CALCULATE_TIMINGS_RESULT> const>(
        get("MRBTS-1/RAT-1/TESSEL-1/CALCULATE_TIMINGS_REQ-1/CALCULATE_TIMINGS_RESULT-1"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->data.status, 1);
    EXPECT_TRUE(log.has(LOG_INFO, "490006 [FinalizeState] execute: finalizing calculation"));

    // Set up again: the gateway keeps the handler it has; no second one is made.
    auto* handler = main->handler();
    main->setUp(context());
    EXPECT_EQ(main->handler(), handler);
    EXPECT_TRUE(log.containing("number of handlers: 2").empty());
}

} // namespace
