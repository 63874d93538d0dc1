// The trigger listener's parsing of one packet (the text up to the first NUL). The route
// configurator holds no routes, so no packet can change the kernel of the machine that
// runs the fuzzer.
#include "pellard/TriggerEventHandler.h"

#include <cstdint>
#include <string>
#include <syslog.h>

namespace {
std::map<std::string, RouteConfig> none;
TriggerEventHandler* handler = nullptr;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setlogmask(LOG_MASK(LOG_EMERG));
    handler = new TriggerEventHandler("/nonexistent/hestrel.sock",
                                      nubo::SmartPointer<RouteConfigurator>(new RouteConfigurator(none)));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    handler->parseAndNotifyListeners(bytes.c_str());
    // The state map only grows with new trigger names; keep it small between inputs
    // (looked at now and then: the look copies the map).
    static unsigned inputs = 0;
    if (++inputs % 1024 == 0 && handler->retrieveTriggerStates().size() > 10000) {
        delete handler;
        handler = new TriggerEventHandler("/nonexistent/hestrel.sock",
                                          nubo::SmartPointer<RouteConfigurator>(new RouteConfigurator(none)));
    }
    return 0;
}
