/*
 * Maps the Ulmo severities onto syslog priorities and passes text to a replaceable writer,
 * syslog(3) by default.
 */
#include "plinth/UlmoSysLog.h"

#include <atomic>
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
        // Any severity not listed here becomes LOG_ERR.
        return LOG_ERR;
    }
}

namespace plinth {
namespace {
void toSyslog(int priority, char const* text)
{
    syslog(priority, "%s", text);
}
// Atomic, so a writer can be set while other threads log.
std::atomic<LogWriter> currentWriter{&toSyslog};
} // namespace

void setLogWriter(LogWriter writer)
{
    // Null brings back the default, so load never gives null.
    currentWriter.store(writer ? writer : &toSyslog);
}

void writeLog(int priority, char const* text)
{
    // A null text goes out empty.
    currentWriter.load()(priority, text ? text : "");
}
} // namespace plinth

void UlmoSysLogPrintPmax2(std::uint32_t severity, char const* text, std::uint32_t, std::uint32_t, std::uint32_t)
{
    plinth::writeLog(ulmoSeverityToPriority(severity), text);
}
