#pragma once

// The model service of a deployment made on the caller's loop (no messaging): what the
// toolkit's tests and the request fuzzer put in front of a deployment.

#include "maveService/IMaveService.h"

#include "mave/ServiceDeployment.h"

namespace toolkittest {

class TestMaveService : public oamtoolkit::IMaveService {
public:
    explicit TestMaveService(mave::ServiceDeployment& deployment) : deployment_(deployment) {}
    boost::shared_ptr<mave::IProxy> getProxy() override { return deployment_.getProxy(); }
    boost::shared_ptr<mave::imgraph::IImGraph> getImGraph() override { return deployment_.getImGraph(); }
    std::shared_ptr<mave::ImViewFactory> imViewFactory() override { return deployment_.imViewFactory(); }
    std::vector<mave::storage::MoBaseCPtr> getLoadedMos() override { return {}; }
    std::shared_ptr<mave::ModelArchiver> getModelArchiver() override { return nullptr; }
    mave::ModelLoadStatus getModelLoadStatus() override { return mave::ModelLoadStatus_None; }

private:
    mave::ServiceDeployment& deployment_;
};

} // namespace toolkittest
