#pragma once

#include "maveService/IMaveService.h"

#include "mave/Filter.h"
#include "mave/ServiceDeployment.h"
#include "oam/AccessPtr.h"
#include "oam/BaseLogger.h"
#include "oam/Component.h"
#include "oam/tolk/Address.h"
#include "oam/tolk/Dispatcher.h"

#include <cstdint>
#include <memory>

namespace oamtoolkit {

// The OAM component that runs the model service in this process: at set-up it deploys
// the model service on the node-internal address of the component's communication point
// and routes the five model messages to the deployment. Registered first, so that the
// components after it find the deployment when they are set up.
class MaveService : public IMaveService, public oam::Component {
public:
    // The deployment is made from address, settings, count and filter.
    MaveService(mave::Filter filter, bool settingsFlag, unsigned int count);
    // The deployment is made from a Config record and reports the model it loaded.
    MaveService(mave::Filter filter, bool configFlag, bool settingsFlag, unsigned int count);
    ~MaveService() override;
    MaveService(MaveService const&) = delete;
    MaveService& operator=(MaveService const&) = delete;

    boost::shared_ptr<mave::IProxy> getProxy() override;
    boost::shared_ptr<mave::imgraph::IImGraph> getImGraph() override;
    std::shared_ptr<mave::ImViewFactory> imViewFactory() override;
    std::vector<mave::storage::MoBaseCPtr> getLoadedMos() override;
    std::shared_ptr<mave::ModelArchiver> getModelArchiver() override;
    mave::ModelLoadStatus getModelLoadStatus() override;

    void setUp(oam::Context const& context) override;
    void tearDown() override;

    void createServiceDeployment(oam::tolk::Address const& address);
    void configureServiceSubscriptions(oam::AccessPtr<oam::tolk::Dispatcher> dispatcher);

    // The deployment made at set-up (null before).
    mave::ServiceDeployment* deployment() const { return deployment_.get(); }

private:
    void modelLoaded(std::vector<mave::storage::MoBaseCPtr> const& mos, mave::ModelLoadStatus status,
                     std::unique_ptr<mave::ModelArchiver> archiver);

    std::unique_ptr<mave::ServiceDeployment> deployment_;
    mave::Filter filter_;
    bool settingsFlag_;
    std::uint32_t count_;
    bool useConfig_;
    oam::BaseLogger<0x300001, 255> logger_;
    bool configFlag_ = false;
    std::vector<mave::storage::MoBaseCPtr> loadedMos_;
    std::shared_ptr<mave::ModelArchiver> modelArchiver_;
    mave::ModelLoadStatus modelLoadStatus_ = mave::ModelLoadStatus_None;
};

} // namespace oamtoolkit
