// Tessel: the OAM component. Builds the model service component, the request gateway
// and the main component, hands them to the framework and runs its loop, the program's
// only main loop. The command line goes to the framework whole.
#include "RequestHandlers/MainComponent.h"
#include "Startup/Startup.h"

#include "incomingReqGateway/IncomingReqGateway.h"
#include "maveService/MaveService.h"

#include "oam/Application.h"
#include "oam/BaseLogger.h"

int main(int argc, char** argv)
{
    oam::Application application(oam::ApplicationName{"Tessel", ""}, argc, argv);
    oamtoolkit::MaveService maveService(tessel::prepareFilter(), true, 100);
    application.registerComponent(oam::AccessPtr<oam::Component>(&maveService));
    oamtoolkit::incomingreqgateway::IncomingReqGateway<mave::TESSEL> gateway{
        oam::AccessPtr<oamtoolkit::IMaveService>(&maveService)};
    application.registerComponent(oam::AccessPtr<oam::Component>(&gateway));
    tessel::requesthandlers::MainComponent mainComponent(maveService, gateway);
    application.registerComponent(oam::AccessPtr<oam::Component>(&mainComponent));
    const oam::Configuration configuration = tessel::startupConfiguration();
    application.loadConfiguration(configuration);
    {
        auto& emit = oam::BaseLogger<0x490000, 255>::emit;
        oam::detail::Emitter emitter(0x490000, &emit.buffer, emit.stream);
        emit.stream << "Starting " << application.name().name << " system component.";
    }
    return application.run();
}
