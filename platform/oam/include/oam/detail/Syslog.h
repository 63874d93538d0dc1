#pragma once

#include <stdexcept>

namespace oam {
namespace detail {

// Levels of a log record: 1 debug, 2 info, 3 warning, 4 error.
enum ESeverityLevel : unsigned {
    ESeverityLevel_Debug = 1,
    ESeverityLevel_Info = 2,
    ESeverityLevel_Warning = 3,
    ESeverityLevel_Error = 4,
};

// The syslog bridge. One call is one record: syslog(3) at the priority of the level, the
// text being the module number in six hex digits, a blank, the prefix and the text
// ("300001 [MaveService] Set up.").
void PrintToSyslog(ESeverityLevel level, unsigned int module, char const* prefix, char const* text);
void PrintToSyslog(ESeverityLevel level, unsigned int module, char const* text);

// The syslog priority of a level; out-of-range levels count as errors.
int severityToPriority(ESeverityLevel level);

// What VerificationFailed throws: construction of the checked object does not go on.
class VerificationError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Reports a failed check (logged at error level with place, file and line) and throws
// VerificationError; it never returns to its caller.
[[noreturn]] void VerificationFailed(char const* text, char const* place, char const* file, long line);

} // namespace detail
} // namespace oam
