// The model service component on a real communication point, and the persistent model
// service.
#include "ToolkitTestSupport.h"

#include "maveService/MaveService.h"
#include "persistantModelService/PersistantModelService.h"

#include "oam/Context.h"
#include "oam/tolk/CommunicationPoint.h"

#include <cstdlib>
#include <syslog.h>
#include <unistd.h>

namespace {

using namespace toolkittest;
using mave::DistName;
using oamtoolkit::MaveService;
using oamtoolkit::PersistantModelService;

// Each test gets its own temporary directory and a communication point on a private event loop.
class ModelServiceComponent : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name into this array, so it must be a writable buffer.
        char dir[] = "/tmp/maveservice.XXXXXX";
        ASSERT_TRUE(::mkdtemp(dir));
        directory = dir;
        point = std::make_unique<oam::tolk::CommunicationPoint>(loop, directory + "/point", 0x4242);
    }
    void TearDown() override
    {
        // The point is destroyed before the loop is finished. rmdir then removes the directory
        // only if nothing is left in it.
        point.reset();
        loop.finish();
        ::rmdir(directory.c_str());
    }
    oam::Context context()
    {
        // The context is built from the point and its dispatcher, with an empty loopback.
        return oam::Context(point.get(), &point->dispatcher(), oam::AccessPtr<oam::tolk::ILoopback>());
    }
    // Hands a message to the dispatcher as if a peer had sent it.
    void receive(unsigned short id, std::string const& payload)
    {
        // Goes straight to the dispatcher, so no socket traffic is needed to reach the registered
        // handlers.
        point->dispatcher().dispatch(oam::tolk::Message(id, payload, 1, point.get()));
    }
    mave::Filter filter()
    {
        mave::Filter f;
        f.interest = {cls<mave::RAT>(), cls<mave::DCS>()};
        return f;
    }

    LogRecorder log;
    oam::detail::EventLoop loop;
    std::string directory;
    std::unique_ptr<oam::tolk::CommunicationPoint> point;
};

TEST_F(ModelServiceComponent, SetUpDeploysOnThePointAndRoutesTheFiveMessages)
{
    MaveService service(filter(), true, 100);
    // There is no deployment until setUp.
    EXPECT_FALSE(service.deployment());
    service.setUp(context());
    ASSERT_TRUE(service.deployment());
    // Each of these message ids must have exactly one handler after setUp.
    for (unsigned short id : {0x3623, 0x3625, 0x362A, 0x3628, 0x1B9C})
        EXPECT_EQ(point->dispatcher().handlerCount(id), 1u) << std::hex << id;
    // The deployment uses the filter the service was built with.
    EXPECT_EQ(service.deployment()->filter().interest, filter().interest);
    EXPECT_TRUE(log.has(LOG_INFO, "300001 [MaveService] Set up."));

    // An update notification (a void** handler) reaches the deployment.
    receive(0x3623, R"({"created":[{"dn":"RAT-1"},{"dn":"RAT-1/DCS-1"}]})");
    // The created MOs are read back through a view made by the service's own factory.
    auto view = service.imViewFactory()->create();
    view->expand({cls<mave::DCS>()}, boost::none);
    EXPECT_TRUE(view->getMo(DistName("RAT-1/DCS-1")));
    // So does an executor registration: the third settings byte lets this one serve them.
    receive(0x3628, R"({"dn":"RAT-1"})");
    EXPECT_TRUE(log.containing("refused message").empty());

    // The short constructor loads no model, so there are no MOs, no archiver and a load status of
    // None.
    EXPECT_TRUE(service.getLoadedMos().empty());
    EXPECT_FALSE(service.getModelArchiver());
    EXPECT_EQ(service.getModelLoadStatus(), mave::ModelLoadStatus_None);
    EXPECT_TRUE(service.getProxy());
    EXPECT_TRUE(service.getImGraph());

    service.tearDown();
    EXPECT_TRUE(log.has(LOG_INFO, "300001 [MaveService] Tore down."));
    // After tearDown, this message still reaches the deployment, as the view shows.
    receive(0x3623, R"({"created":[{"dn":"RAT-1/DCS-2"}]})");
    EXPECT_TRUE(view->getMo(DistName("RAT-1/DCS-2")));
}

TEST_F(ModelServiceComponent, TheSettingsFlagReachesTheDeployment)
{
    // The second argument is false here, and the deployment refuses the executor registration with
    // one log line.
    MaveService service(filter(), false, 100);
    service.setUp(context());
    receive(0x3628, R"({"dn":"RAT-1"})");
    EXPECT_EQ(log.containing("this deployment does not take executors").size(), 1u);
}

TEST_F(ModelServiceComponent, TheConfigFormReportsWhatItLoaded)
{
    // This is the four-argument form.
    MaveService service(filter(), true, true, 100);
    service.setUp(context());
    // No fixture named on this command line.
    EXPECT_EQ(service.getModelLoadStatus(), mave::ModelLoadStatus_NoModel);
    EXPECT_TRUE(service.getLoadedMos().empty());
    EXPECT_FALSE(service.getModelArchiver());
    // With no model loaded, the service still registers its message handlers.
    EXPECT_EQ(point->dispatcher().handlerCount(0x3623), 1u);
}

// An archiver that counts its writes.
class CountingArchiver : public mave::ModelArchiver {
public:
    // It is given an empty argument and a path that does not exist. archive() is overridden, so it
    // only counts calls.
    CountingArchiver() : mave::ModelArchiver({}, "/nonexistent") {}
    bool archive() override
    {
        ++writes;
        return true;
    }
    int writes = 0;
};

TEST(PersistantModelService, KeepsTheModelTheArchiverAndTheIgnoredNames)
{
    LogRecorder log;
    PersistantModelService service;
    const std::string warning = "300001 [PersistantModelService] modelArchiver_ not set!";
    // getModelArchiver does not warn. useModelArchiver warns and returns false while no archiver
    // is set.
    EXPECT_FALSE(service.getModelArchiver());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(service.useModelArchiver());
    EXPECT_EQ(log.count(LOG_WARNING, warning), 1u);

    std::vector<mave::storage::MoBaseCPtr> mos{mo<mave::RAT>("RAT-1"), mo<mave::DCS>("RAT-1/DCS-1"),
                                               mo<mave::DCS>("RAT-1/DCS-2")};
    // With a null archiver, the MOs are still stored, but setModel returns false and warns again.
    EXPECT_FALSE(service.setModel(nullptr, mos));
    EXPECT_EQ(log.count(LOG_WARNING, warning), 2u);
    EXPECT_EQ(names(service.getModel()), names(mos));

    auto archiver = std::make_shared<CountingArchiver>();
    // A real archiver makes setModel return true, and the new MOs replace the old ones.
    EXPECT_TRUE(service.setModel(archiver, {mos[0]}));
    EXPECT_EQ(service.getModel().size(), 1u);
    service.clearModel();
    EXPECT_TRUE(service.getModel().empty());
    // clearModel empties the model but keeps the archiver.
    EXPECT_EQ(service.getModelArchiver(), archiver);
    EXPECT_TRUE(service.useModelArchiver());
    // useModelArchiver called archive() once.
    EXPECT_EQ(archiver->writes, 1);

    log.clear();
    service.ignore(DistName("RAT-1/DCS-1"));
    EXPECT_TRUE(log.lines().empty());
    // Ignoring a name twice is allowed; the second time only writes an info line.
    service.ignore(DistName("RAT-1/DCS-1"));
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"300001 [PersistantModelService] RAT-1/DCS-1 is already ignored"});
    EXPECT_EQ(log.lines()[0].priority, LOG_INFO);
    EXPECT_TRUE(service.isIgnored(DistName("RAT-1/DCS-1")));
    EXPECT_FALSE(service.isIgnored(DistName("RAT-1/DCS-2")));
    // Kept across clearModel.
    service.clearModel();
    EXPECT_TRUE(service.isIgnored(DistName("RAT-1/DCS-1")));
}

} // namespace
