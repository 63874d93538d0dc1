#pragma once

#include "plinth/UlmoSysLog.h"

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

namespace mave {
namespace detail {

// The fixed 512-character area of one model log line; what does not fit is dropped.
class LogBuffer : public std::streambuf {
public:
    static constexpr std::size_t size = 512;
    LogBuffer() { setp(area_, area_ + size); }
    char const* terminated()
    {
        *pptr() = '\0';
        return area_;
    }

protected:
    int_type overflow(int_type) override { return 0; }

private:
    char area_[size + 1];
};

// The path of a model header as its log lines and assertions carry it: under the prefix
// the headers lie in, so that a line names the header from the headers' root
// ("mave/storage/MoBase").
#define MAVE_HEADER_PATH(name) "platform/mave/include/" name

// One line of the model library's log, built as
//     component "/" base file name "#" line (left in 3) " [" extra "] " (or " ") message
// and sent when the stream object is destroyed: to standard error first when the
// environment variable MAVE_LOGS_ON_STDERR is "1" (read once per process), then always
// through UlmoSysLogPrintPmax2.
class LoggerStream {
public:
    LoggerStream(EUlmoSysLogSeverityLevel level, char const* component, char const* file, unsigned line,
                 std::string const& extra);
    ~LoggerStream();
    LoggerStream(LoggerStream const&) = delete;
    LoggerStream& operator=(LoggerStream const&) = delete;

    std::ostream& stream() { return stream_; }

    // A model header from the headers' root ("mave/..."), any other file by its last step.
    static char const* baseFilename(char const* path);
    static std::uint32_t changeLogSeverity(EUlmoSysLogSeverityLevel level);

private:
    std::uint32_t severity_;
    LogBuffer buffer_;
    std::ostream stream_;
};

bool shouldLogToStderr();

} // namespace detail
} // namespace mave

// A model log line at a level, with the calling file and line: MAVE_LOG(4, "extra") << ...
#define MAVE_LOG(level, extra)                                                                                     \
    ::mave::detail::LoggerStream(static_cast<EUlmoSysLogSeverityLevel>(level), "Mave", __FILE__, __LINE__, extra) \
        .stream()
