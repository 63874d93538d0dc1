/*
 * Formats each log record as the module number in six hexadecimal digits, then a prefix, then the
 * text. It passes the record to plinth::writeLog with a syslog priority mapped from the severity.
 * VerificationFailed logs a failed check this way and then throws.
 */
#include "oam/detail/Syslog.h"

#include "plinth/UlmoSysLog.h"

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
        // Every level other than Debug, Info and Warning maps to LOG_ERR.
        return LOG_ERR;
    }
}

void PrintToSyslog(ESeverityLevel level, unsigned int module, char const* prefix, char const* text)
{
    char number[16];
    // Example: module 0x100000 gives "100000 ". Sixteen bytes hold eight digits, the space and the
    // terminator.
    std::snprintf(number, sizeof(number), "%06x ", module);
    std::string record = number;
    record += prefix ? prefix : "";
    record += text ? text : "";
    plinth::writeLog(severityToPriority(level), record.c_str());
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
    // Throws after logging, so the call never returns normally.
    throw VerificationError(what);
}

} // namespace detail
} // namespace oam
