// The netlink-event listener's parsing of one packet, as the listener hands it over (the
// text up to the first NUL). The route configurator holds no routes, so no event can
// change the kernel of the machine that runs the fuzzer.
#include "pellard/NetlinkEventHandler.h"

#include <cstdint>
#include <string>
#include <syslog.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Log lines would only cost time: let nothing but emergencies through.
    setlogmask(LOG_MASK(LOG_EMERG));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::map<std::string, RouteConfig> none;
    nubo::SmartPointer<RouteConfigurator> configurator(new RouteConfigurator(none));
    NetlinkEventHandler handler(configurator);
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    handler.parseAndNotifyListeners(bytes.c_str());
    (void)configurator->getFwdEntries();
    return 0;
}
