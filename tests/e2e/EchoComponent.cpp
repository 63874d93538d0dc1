// modelecho: a small component on the framework and the model library, for the
// end-to-end test and for trying the model peer by hand. It deploys the model service
// on its communication point as a model service component does, creates a TESSEL under
// the first RAT it sees (at once when the model was preloaded), answers every
// CALCULATE_VM_LAYOUT_REQ created below it with a unique RESULT whose status is the
// number of the request's cells, and every CALCULATE_TIMINGS_REQ with a unique
// CALCULATE_TIMINGS_RESULT that lists the request's channels as successful.
#include "mave/Classes.h"
#include "mave/ServiceDeployment.h"
#include "oam/Application.h"
#include "oam/BaseLogger.h"
#include "oam/Context.h"

namespace {

oam::BaseLogger<0x490001, 255> logger("EchoComponent");

using mave::ClassName;
using mave::DistName;
using mave::MoBaseT;

class EchoComponent : public oam::Component {
public:
    void setUp(oam::Context const& context) override
    {
        deployment_ = mave::ServiceDeployment::createServiceDeployment(
            context.communicationPoint()->address().pelad(), {}, 100, {});
        deployment_->subscribeMessages(*context.dispatcher());

        view_ = deployment_->imViewFactory()->create();
        view_->expand({MoBaseT<mave::RAT>::className, MoBaseT<mave::TESSEL>::className,
                       MoBaseT<mave::CALCULATE_VM_LAYOUT_REQ>::className, MoBaseT<mave::RESULT>::className,
                       MoBaseT<mave::CALCULATE_TIMINGS_REQ>::className,
                       MoBaseT<mave::CALCULATE_TIMINGS_RESULT>::className},
                      boost::none);
        view_->subscribe({MoBaseT<mave::RAT>::className, MoBaseT<mave::CALCULATE_VM_LAYOUT_REQ>::className,
                          MoBaseT<mave::CALCULATE_TIMINGS_REQ>::className},
                         [this](std::vector<mave::ClientUpdateNotification> const& notes) { onChange(notes); });
        auto rats = view_->find(MoBaseT<mave::RAT>::className, {});
        if (!rats.empty())
            createRoot(*rats.front()->distName);
        logger << oam::info << "Set up with " << deployment_->moCount() << " MOs.";
    }
    void tearDown() override { logger << oam::info << "Torn down."; }

private:
    void createRoot(DistName const& rat)
    {
        if (root_)
            return;
        auto tessel = MoBaseT<mave::TESSEL>::newUniqueObject(rat);
        if (view_->commit({tessel}, {})) {
            root_ = tessel->getDistName();
            logger << oam::info << "Root " << *root_;
        }
    }

    void onChange(std::vector<mave::ClientUpdateNotification> const& notes)
    {
        for (auto const& note : notes) {
            if (note.className == MoBaseT<mave::RAT>::className) {
                if (!note.createdMos.empty())
                    createRoot(*(*note.createdMos.begin())->distName);
                continue;
            }
            if (note.className == MoBaseT<mave::CALCULATE_TIMINGS_REQ>::className) {
                for (auto const& created : note.createdMos)
                    answerTimings(*boost::static_pointer_cast<MoBaseT<mave::CALCULATE_TIMINGS_REQ> const>(created));
                continue;
            }
            for (auto const& created : note.createdMos) {
                auto request = boost::static_pointer_cast<MoBaseT<mave::CALCULATE_VM_LAYOUT_REQ> const>(created);
                auto result = MoBaseT<mave::RESULT>::newUniqueObject(*request->distName);
                result->data.status = static_cast<mave::RESULT::EStatus>(request->data.cells.size());
                if (view_->commit({result}, {}))
                    logger << oam::info << "Answered " << *request->distName << " with " << result->getDistName();
            }
        }
    }

    void answerTimings(MoBaseT<mave::CALCULATE_TIMINGS_REQ> const& request)
    {
        auto result = MoBaseT<mave::CALCULATE_TIMINGS_RESULT>::newUniqueObject(*request.distName);
        result->data.successChannels = request.data.channels;
        if (!view_->commit({result}, {}))
            logger << oam::error << "No result for " << *request.distName;
    }

    std::unique_ptr<mave::ServiceDeployment> deployment_;
    std::shared_ptr<mave::ImView> view_;
    boost::optional<DistName> root_;
};

} // namespace

int main(int argc, char** argv)
{
    oam::Application application({"ModelEcho", ""}, argc, argv);
    EchoComponent echo;
    application.registerComponent(&echo);
    application.loadConfiguration(oam::Configuration{});
    return application.run();
}
