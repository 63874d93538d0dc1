/*
 * Reads the interface name from the environment on each call; an unset or empty variable gives the
 * fixed default.
 */
#include "transport/Transport.h"

#include <cstdlib>

namespace {
constexpr const char* settingName = "KELM_L2SWITCH_INTERFACE";
constexpr const char* defaultName = "l2sw0";
} // namespace

std::string nubo_getL2SwitchInterfaceName()
{
    const char* value = std::getenv(settingName);
    return (value != nullptr && *value != '\0') ? std::string(value) : std::string(defaultName);
}
