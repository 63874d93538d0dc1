/*
 * Builds one log line per LoggerStream object. The constructor writes a prefix of component,
 * shortened source path and line number into a buffer, and callers append their text through
 * stream(). The destructor sends the finished text to the system log, and also to stderr when
 * MAVE_LOGS_ON_STDERR is set.
 */
#include "mave/detail/LoggerStream.h"

#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <mutex>

namespace mave {
namespace detail {

// Only the exact value "1" turns stderr output on; an unset variable, an empty value or "true"
// leave it off.
bool shouldLogToStderr()
{
    const char* value = std::getenv("MAVE_LOGS_ON_STDERR");
    return value && std::strcmp(value, "1") == 0;
}

// For example, "/src/include/mave/storage/MoBase.h" becomes "mave/storage/MoBase.h" and
// "lib/foo.cpp" becomes "foo.cpp". Only the last match that starts the path or follows a '/'
// counts, so "xinclude/mave/" does not shorten a path.
char const* LoggerStream::baseFilename(char const* path)
{
    if (!path)
        return "";
    static constexpr char root[] = "include/mave/";
    char const* header = nullptr;
    for (char const* at = std::strstr(path, root); at; at = std::strstr(at + 1, root))
        if (at == path || at[-1] == '/')
            header = at;
    if (header)
        return header + std::strlen("include/");
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Any level outside the four known ones is raised to Error.
std::uint32_t LoggerStream::changeLogSeverity(EUlmoSysLogSeverityLevel level)
{
    switch (level) {
    case EUlmoSysLogSeverityLevel_Debug:
    case EUlmoSysLogSeverityLevel_Info:
    case EUlmoSysLogSeverityLevel_Warning:
    case EUlmoSysLogSeverityLevel_Error:
        return level;
    default:
        return EUlmoSysLogSeverityLevel_Error;
    }
}

LoggerStream::LoggerStream(EUlmoSysLogSeverityLevel level, char const* component, char const* file, unsigned line,
                           std::string const& extra)
    : severity_(changeLogSeverity(level)), stream_(&buffer_)
{
    stream_ << (component ? component : "") << "/" << baseFilename(file) << "#" << std::left << std::setw(3) << line;
    if (!extra.empty())
        stream_ << " [" << extra << "] ";
    else
        stream_ << " ";
}

LoggerStream::~LoggerStream()
{
    // The environment is read once per process, on the first message, and call_once makes that
    // read race-free across threads. Later changes to the variable have no effect.
    static bool toStderr;
    static std::once_flag once;
    std::call_once(once, [] { toStderr = shouldLogToStderr(); });
    char const* text = buffer_.terminated();
    if (toStderr)
        std::cerr << text << std::endl;
    UlmoSysLogPrintPmax2(severity_, text, 0, 0, 0);
}

} // namespace detail
} // namespace mave
