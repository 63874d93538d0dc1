#include "oam/detail/Syslog.h"

#include <cstdio>
#include <string>
#include <syslog.h>

namespace oam {
namespace detail {

int severityToPriority(ESeverityLevel level)
{
    switch (level) {
    case ESeverityLevel_Debug:
        return LOG_DEBUG;
    case ESeverityLevel_Info:
        return LOG_INFO;
    case ESeverityLevel_Warning:
        return LOG_WARNING;
    default:
        return LOG_ERR;
    }
}

void PrintToSyslog(ESeverityLevel level, unsigned int module, char const* prefix, char const* text)
{
    syslog(severityToPriority(level), "%06x %s%s", module, prefix ? prefix : "", text ? text : "");
}

void PrintToSyslog(ESeverityLevel level, unsigned int module, char const* text)
{
    PrintToSyslog(level, module, "", text);
}

void VerificationFailed(char const* text, char const* place, char const* file, long line)
{
    std::string what = std::string(place ? place : "") + ": " + (text ? text : "") + " (" + (file ? file : "") +
                       ":" + std::to_string(line) + ")";
    PrintToSyslog(ESeverityLevel_Error, 0x100000, "[Verification] ", what.c_str());
    throw VerificationError(what);
}

} // namespace detail
} // namespace oam
