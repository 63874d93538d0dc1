/*
 * Keeps the loaded MOs, their archiver and the ignored names in memory. Writing the model back is
 * left to the archiver's archive call.
 */
#include "persistantModelService/PersistantModelService.h"

namespace oamtoolkit {

PersistantModelService::PersistantModelService() : logger_("PersistantModelService") {}

PersistantModelService::~PersistantModelService() = default;

bool PersistantModelService::setModel(std::shared_ptr<mave::ModelArchiver> const& archiver,
                                      std::vector<mave::storage::MoBaseCPtr> const& mos)
{
    // Both are replaced before the check, so a null archiver also clears an earlier one, and
    // useModelArchiver fails from then on.
    mos_ = mos;
    modelArchiver_ = archiver;
    if (modelArchiver_)
        return true;
    logger_ << oam::warning << "modelArchiver_ not set!";
    return false;
}

std::vector<mave::storage::MoBaseCPtr> PersistantModelService::getModel() const
{
    return mos_;
}

std::shared_ptr<mave::ModelArchiver> PersistantModelService::getModelArchiver() const
{
    return modelArchiver_;
}

void PersistantModelService::clearModel()
{
    mos_.clear();
}

void PersistantModelService::ignore(mave::DistName const& dn)
{
    // insert reports false for a name that is already in the set. The set keeps it once, and only
    // an info line is logged.
    if (!ignoredDistNames_.insert(dn).second)
        logger_ << oam::info << dn.getString() << " is already ignored";
}

bool PersistantModelService::isIgnored(mave::DistName const& dn) const
{
    return ignoredDistNames_.count(dn) != 0;
}

bool PersistantModelService::useModelArchiver()
{
    if (!modelArchiver_) {
        logger_ << oam::warning << "modelArchiver_ not set!";
        return false;
    }
    return modelArchiver_->archive();
}

} // namespace oamtoolkit
