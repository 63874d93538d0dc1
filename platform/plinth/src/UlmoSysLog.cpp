#include "plinth/UlmoSysLog.h"

#include <syslog.h>

int ulmoSeverityToPriority(std::uint32_t severity)
{
    switch (severity) {
    case EUlmoSysLogSeverityLevel_Debug:
        return LOG_DEBUG;
    case EUlmoSysLogSeverityLevel_Info:
        return LOG_INFO;
    case EUlmoSysLogSeverityLevel_Warning:
        return LOG_WARNING;
    default:
        return LOG_ERR;
    }
}

void UlmoSysLogPrintPmax2(std::uint32_t severity, char const* text, std::uint32_t, std::uint32_t, std::uint32_t)
{
    syslog(ulmoSeverityToPriority(severity), "%s", text ? text : "");
}
