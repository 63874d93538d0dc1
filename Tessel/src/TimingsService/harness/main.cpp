// timings-harness: the timings service on the framework, fed by the model peer; see
// TimingsHarness.h.
#include "TimingsHarness.h"

#include "oam/Application.h"

int main(int argc, char** argv)
{
    oam::Application application({"TimingsHarness", ""}, argc, argv);
    tessel::ts::harness::TimingsHarness harness;
    application.registerComponent(&harness);
    application.loadConfiguration(oam::Configuration{});
    return application.run();
}
