/*
 * Runs the model service deployment and hands out its proxy, graph and view factory. setUp creates
 * the deployment on the node address of the communication point and then subscribes it to the
 * dispatcher; the forwarding getters need setUp to have run first. The constructor chooses between
 * two ways of building the deployment. Only the Config way registers modelLoaded, which fills the
 * loaded objects, the archiver and the load status; until it runs, those getters give empty values
 * and ModelLoadStatus_None.
 */
#include "maveService/MaveService.h"

#include "oam/Context.h"

namespace oamtoolkit {

MaveService::MaveService(mave::Filter filter, bool settingsFlag, unsigned int count)
    : filter_(std::move(filter)), settingsFlag_(settingsFlag), count_(count), useConfig_(false),
      logger_("MaveService")
{
}

// useConfig_ true selects the Config record path, the only one that uses configFlag_.
MaveService::MaveService(mave::Filter filter, bool configFlag, bool settingsFlag, unsigned int count)
    : filter_(std::move(filter)), settingsFlag_(settingsFlag), count_(count), useConfig_(true),
      logger_("MaveService"), configFlag_(configFlag)
{
}

MaveService::~MaveService() = default;

boost::shared_ptr<mave::IProxy> MaveService::getProxy()
{
    return deployment_->getProxy();
}

boost::shared_ptr<mave::imgraph::IImGraph> MaveService::getImGraph()
{
    return deployment_->getImGraph();
}

std::shared_ptr<mave::ImViewFactory> MaveService::imViewFactory()
{
    return deployment_->imViewFactory();
}

std::vector<mave::storage::MoBaseCPtr> MaveService::getLoadedMos()
{
    return loadedMos_;
}

std::shared_ptr<mave::ModelArchiver> MaveService::getModelArchiver()
{
    return modelArchiver_;
}

mave::ModelLoadStatus MaveService::getModelLoadStatus()
{
    return modelLoadStatus_;
}

void MaveService::setUp(oam::Context const& context)
{
    auto point = context.communicationPoint();
    // The deployment must exist before configureServiceSubscriptions, which dereferences
    // deployment_.
    createServiceDeployment(point->address());
    configureServiceSubscriptions(context.dispatcher());
    logger_ << oam::info << "Set up.";
}

void MaveService::tearDown()
{
    // The deployment stays: components torn down after this one may still use it.
    logger_ << oam::info << "Tore down.";
}

void MaveService::createServiceDeployment(oam::tolk::Address const& address)
{
    const std::uint32_t pelad = address.pelad();
    mave::ServiceDeployment::Settings settings;
    settings.publishCommits = 1;
    settings.applyUpdates = 1;
    // settingsFlag_ controls only serveExecutions; commits are always published and updates always
    // applied.
    settings.serveExecutions = settingsFlag_ ? 1 : 0;
    std::unique_ptr<mave::ServiceDeployment> made;
    if (!useConfig_) {
        made = mave::ServiceDeployment::createServiceDeployment(pelad, settings, count_, filter_);
    } else {
        mave::ServiceDeployment::Config config;
        config.address = pelad;
        config.count = count_;
        config.settings = settings;
        config.filter = filter_;
        config.configFlag = configFlag_;
        // The callback captures this, so it writes into this component whenever the deployment
        // reports a loaded model.
        config.modelLoaded = [this](std::vector<mave::storage::MoBaseCPtr> const& mos, mave::ModelLoadStatus status,
                                    std::unique_ptr<mave::ModelArchiver> archiver) {
            modelLoaded(mos, status, std::move(archiver));
        };
        made = mave::ServiceDeployment::createServiceDeployment(config);
    }
    // An earlier deployment goes only after the new one is in place.
    std::swap(deployment_, made);
}

void MaveService::configureServiceSubscriptions(oam::AccessPtr<oam::tolk::Dispatcher> dispatcher)
{
    // Routes the dispatcher's messages to the deployment that is current at this point.
    deployment_->subscribeMessages(*dispatcher);
}

void MaveService::modelLoaded(std::vector<mave::storage::MoBaseCPtr> const& mos, mave::ModelLoadStatus status,
                              std::unique_ptr<mave::ModelArchiver> archiver)
{
    loadedMos_ = mos;
    // The archiver moves into shared ownership, so getModelArchiver can hand it out more than
    // once.
    modelArchiver_ = std::move(archiver);
    modelLoadStatus_ = status;
}

} // namespace oamtoolkit
