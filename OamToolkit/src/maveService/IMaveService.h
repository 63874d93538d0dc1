#pragma once

#include "mave/IProxy.h"
#include "mave/ImView.h"
#include "mave/ModelArchiver.h"
#include "mave/storage/MoBase.h"

#include <boost/shared_ptr.hpp>

#include <memory>
#include <vector>

namespace oamtoolkit {

// What other components need of the model service component: the deployment's ways into
// the model, and what a preloaded model gave.
class IMaveService {
public:
    virtual ~IMaveService() = default;

    // The deployment's; only after set-up.
    virtual boost::shared_ptr<mave::IProxy> getProxy() = 0;
    virtual boost::shared_ptr<mave::imgraph::IImGraph> getImGraph() = 0;
    virtual std::shared_ptr<mave::ImViewFactory> imViewFactory() = 0;

    virtual std::vector<mave::storage::MoBaseCPtr> getLoadedMos() = 0;
    virtual std::shared_ptr<mave::ModelArchiver> getModelArchiver() = 0;
    virtual mave::ModelLoadStatus getModelLoadStatus() = 0;
};

} // namespace oamtoolkit
