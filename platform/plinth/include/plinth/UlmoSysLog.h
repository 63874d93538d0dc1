#pragma once

#include <cstdint>

// The platform services library's system log call. Severities run from 1 (debug) to 4
// (error); the record goes to syslog(3) at the matching priority.
enum EUlmoSysLogSeverityLevel : std::uint32_t {
    EUlmoSysLogSeverityLevel_Debug = 1,
    EUlmoSysLogSeverityLevel_Info = 2,
    EUlmoSysLogSeverityLevel_Warning = 3,
    EUlmoSysLogSeverityLevel_Error = 4,
};

// Writes `text` as one record. The three trailing arguments are the caller's extra
// identifiers (component instance, sub-module, flags); no caller here gives them a value
// other than 0 and they do not change the record.
void UlmoSysLogPrintPmax2(std::uint32_t severity, char const* text, std::uint32_t a1, std::uint32_t a2,
                          std::uint32_t a3);

// The syslog priority of a platform severity; out-of-range values count as errors.
int ulmoSeverityToPriority(std::uint32_t severity);

namespace plinth {
// Where every record of the platform and framework logs goes: syslog(3) unless replaced
// (fuzzers replace it so that millions of refused inputs do not reach the host's log).
using LogWriter = void (*)(int priority, char const* text);
void setLogWriter(LogWriter writer);
void writeLog(int priority, char const* text);
} // namespace plinth
