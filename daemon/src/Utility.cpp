/*
 * Process-wide helpers. signalHandler logs a fatal signal with a demangled backtrace and then
 * re-raises the signal with its default action; a SIGALRM watchdog covers the case where logging
 * hangs. Other helpers cover lenient integer parsing, running shell commands through popen,
 * checking for the IPv6 unspecified address, and reading a random 32-bit value.
 */
#include "daemon/Utility.h"

#include "daemon/NumberReader.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

namespace common {
namespace utility {

std::string formatBacktraceLine(size_t index, const char* symbolLine)
{
    // module "(" function "+" offset ")" address
    const char* open = nullptr;
    const char* plus = nullptr;
    const char* close = nullptr;
    for (const char* p = symbolLine; *p != '\0'; ++p) {
        if (*p == '(')
            open = p;
        else if (*p == '+')
            plus = p;
        else if (*p == ')' && plus != nullptr) {
            close = p;
            break;
        }
    }
    char text[1024];
    if (open == nullptr || plus == nullptr || close == nullptr || open > plus) {
        std::snprintf(text, sizeof(text), "Backtrace #%zu : %s", index, symbolLine);
        return text;
    }
    const std::string module(symbolLine, open);
    const std::string function(open + 1, plus);
    const std::string offset(plus + 1, close);
    int status = -1;
    // A name that does not demangle, such as an empty one from "lib.so(+0x10)", takes the else
    // branch and prints as "()+0x10".
    char* demangled = abi::__cxa_demangle(function.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled != nullptr) {
        std::snprintf(text, sizeof(text), "Backtrace #%zu : %s+%s in %s (%s+%s)", index, demangled, offset.c_str(),
                      module.c_str(), function.c_str(), offset.c_str());
    } else {
        std::snprintf(text, sizeof(text), "Backtrace #%zu : %s()+%s in %s (%s+%s)", index, function.c_str(),
                      offset.c_str(), module.c_str(), function.c_str(), offset.c_str());
    }
    std::free(demangled);
    return text;
}

namespace {

// Written by signalHandler and read by the SIGALRM watchdog, so both agree on which signal ends
// the process.
volatile sig_atomic_t fatalSignal = 0;
constexpr unsigned watchdogSeconds = 3;

// Ends the process by the fatal signal when signalHandler does not get there itself.
void finishFatalSignal(int)
{
    const int sig = fatalSignal;
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    // The fatal signal is still blocked while its handler runs, so it is unblocked here for kill
    // to take effect at once.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    kill(getpid(), sig);
}

} // namespace

void signalHandler(int sig)
{
    // syslog, backtrace_symbols and demangling are not async-signal-safe: a signal that
    // lands while this thread is inside syslog or malloc would deadlock below. The
    // watchdog then ends the process by the same signal.
    fatalSignal = sig;
    signal(SIGALRM, finishFatalSignal);
    // If the logging below has not finished within 3 seconds, finishFatalSignal ends the process
    // instead.
    alarm(watchdogSeconds);

    syslog(LOG_INFO, "Received signal : %d (%s)", sig, strsignal(sig));
    void* frames[100];
    const int count = backtrace(frames, 100);
    char** symbols = backtrace_symbols(frames, count);
    if (symbols != nullptr) {
        // Frame 0 is this handler.
        for (int i = 1; i < count; ++i)
            syslog(LOG_INFO, "%s", formatBacktraceLine(static_cast<size_t>(i - 1), symbols[i]).c_str());
        std::free(symbols);
    }
    // Re-raised with the default action, so the process still ends by the original signal once
    // this handler returns.
    signal(sig, SIG_DFL);
    kill(getpid(), sig);
}

int stringToInt(const std::string& text)
{
    // Overflow, and text with no leading number, both yield 0; text after the digits is ignored.
    return readInt(text, Overflow::Zero);
}

std::error_code runCommand(const std::string& command)
{
    // The command's output is not read. pclose waits for it to end, and only a popen failure gives
    // a nonzero code.
    FILE* stream = ::popen(command.c_str(), "r");
    if (stream == nullptr)
        return std::error_code(-1, std::system_category());
    ::pclose(stream);
    return std::error_code(0, std::system_category());
}

std::error_code runCommandWithOutput(const std::string& command, std::string& output)
{
    FILE* stream = ::popen(command.c_str(), "r");
    if (stream == nullptr)
        return std::error_code(-1, std::system_category());
    char buffer[512] = {};
    // fgets reads at most 511 bytes per call. Results are appended to output, which is not cleared
    // first.
    while (std::fgets(buffer, sizeof(buffer), stream) != nullptr)
        output += buffer;
    ::pclose(stream);
    return std::error_code(0, std::system_category());
}

bool isIpv6Unspecified(const std::string& address)
{
    // Only these two exact spellings match; other forms such as "0::" return false.
    return address == "::" || address == "0:0:0:0:0:0:0:0";
}

uint32_t getRandom()
{
    // Returns 0 when the device cannot be opened or the read is short; a real random 0 looks the
    // same.
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    uint32_t value = 0;
    const ssize_t n = ::read(fd, &value, sizeof(value));
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof(value)) ? value : 0;
}

} // namespace utility
} // namespace common
