#pragma once

#include "persistantModelService/IPersistantModelService.h"

#include "oam/BaseLogger.h"

#include <set>

namespace oamtoolkit {

class PersistantModelService : public IPersistantModelService {
public:
    PersistantModelService();
    ~PersistantModelService() override;

    // Replaces the MOs and the archiver; false (with a warning) when the archiver is
    // empty, the MOs being kept all the same.
    bool setModel(std::shared_ptr<mave::ModelArchiver> const& archiver,
                  std::vector<mave::storage::MoBaseCPtr> const& mos) override;
    std::vector<mave::storage::MoBaseCPtr> getModel() const override;
    std::shared_ptr<mave::ModelArchiver> getModelArchiver() const override;
    // Drops the MOs only; the archiver and the ignored names stay.
    void clearModel() override;
    void ignore(mave::DistName const& dn) override;
    bool isIgnored(mave::DistName const& dn) const override;
    // Writes the model back through the archiver; false (with a warning) without one.
    bool useModelArchiver() override;

private:
    oam::BaseLogger<0x300001, 255> logger_;
    std::shared_ptr<mave::ModelArchiver> modelArchiver_;
    std::vector<mave::storage::MoBaseCPtr> mos_;
    std::set<mave::DistName> ignoredDistNames_;
};

} // namespace oamtoolkit
