#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace common {
namespace utility {

// Fatal-signal handler: logs the signal and a symbolic backtrace to syslog, then ends
// the process with the signal's default action.
void signalHandler(int sig);

// The number at the start of `text` as a decimal int (leading blanks and a sign
// allowed); 0 when there is none or it does not fit an int. Never throws.
int stringToInt(const std::string& text);

// Runs `command` through the shell (popen) and closes it at once; 0 when popen worked.
std::error_code runCommand(const std::string& command);
// As runCommand, appending the command's standard output to `output` first.
std::error_code runCommandWithOutput(const std::string& command, std::string& output);

// True for exactly "::" and "0:0:0:0:0:0:0:0".
bool isIpv6Unspecified(const std::string& address);

// Four bytes of /dev/urandom; 0 when the device cannot be read.
uint32_t getRandom();

// One backtrace_symbols(3) line as it is logged: frame number `index`.
std::string formatBacktraceLine(size_t index, const char* symbolLine);

} // namespace utility
} // namespace common
