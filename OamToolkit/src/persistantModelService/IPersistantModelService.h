#pragma once

#include "mave/DistName.h"
#include "mave/ModelArchiver.h"
#include "mave/storage/MoBase.h"

#include <memory>
#include <vector>

namespace oamtoolkit {

// The model loaded from persistent storage, for a chain of view adapters: the loaded MOs,
// the archiver that goes with them and the names to be ignored.
class IPersistantModelService {
public:
    virtual ~IPersistantModelService() = default;
    virtual bool setModel(std::shared_ptr<mave::ModelArchiver> const& archiver,
                          std::vector<mave::storage::MoBaseCPtr> const& mos) = 0;
    virtual std::vector<mave::storage::MoBaseCPtr> getModel() const = 0;
    virtual std::shared_ptr<mave::ModelArchiver> getModelArchiver() const = 0;
    virtual void clearModel() = 0;
    virtual void ignore(mave::DistName const& dn) = 0;
    virtual bool isIgnored(mave::DistName const& dn) const = 0;
    virtual bool useModelArchiver() = 0;
};

} // namespace oamtoolkit
