/*
 * Gives each thread one BatchLines: a LogBatch begins a batch on the process's writer, or on null
 * when none could be started, and its destructor ends it. logLine and logText wrap their line in
 * an object offering length, write and sendNow, and hand it on to the thread's BatchLines.
 */
#include "plinth/LogBatch.h"

#include "LineWriter.h"

#include "plinth/detail/BatchLines.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>

namespace plinth {
namespace {

thread_local detail::BatchLines thisThread;

// A line of logLine: formatted into a short buffer to learn its length, and again into the
// room held for it only when longer.
class FormattedLine {
public:
    // The caller's va_end follows at once, so the line keeps its own copy for the calls to come.
    FormattedLine(const char* format, va_list args) : format_(format) { va_copy(args_, args); }
    ~FormattedLine() { va_end(args_); }
    FormattedLine(const FormattedLine&) = delete;
    FormattedLine& operator=(const FormattedLine&) = delete;

    // Each vsnprintf uses up a va_list, hence a fresh copy here and in write and sendNow. The full
    // length comes back even when longer: a 3000-byte line fills small_ with 511 bytes and returns
    // 3000.
    long length() noexcept
    {
        va_list copy;
        va_copy(copy, args_);
        length_ = std::vsnprintf(small_, sizeof(small_), format_, copy);
        va_end(copy);
        return length_;
    }

    void write(char* room, size_t size) noexcept
    {
        // Below 512, small_ already holds the whole text: 511 bytes fit with their NUL, 512 do not
        // and are formatted again. The terminator is not copied.
        if (static_cast<size_t>(length_) < sizeof(small_)) {
            std::memcpy(room, small_, static_cast<size_t>(length_));
            return;
        }
        va_list copy;
        va_copy(copy, args_);
        // `size` counts the terminator's byte too, so vsnprintf writes the whole text.
        std::vsnprintf(room, size, format_, copy);
        va_end(copy);
    }

    void sendNow(int priority) noexcept
    {
        va_list copy;
        va_copy(copy, args_);
        vsyslog(priority, format_, copy);
        va_end(copy);
    }

private:
    const char* const format_;
    va_list args_;
    char small_[512];
    int length_ = -1;
};

// A line of logText, put together by the caller.
class TextLine {
public:
    explicit TextLine(const std::string& text) : text_(text) {}

    long length() const noexcept { return static_cast<long>(text_.size()); }
    void write(char* room, size_t) const noexcept { std::memcpy(room, text_.data(), text_.size()); }
    // Through "%s", conversion characters in the text go out as they are.
    void sendNow(int priority) const noexcept { syslog(priority, "%s", text_.c_str()); }

private:
    // A reference: logText's own by-value string outlives the line.
    const std::string& text_;
};

} // namespace

LogBatch::LogBatch()
{
    thisThread.begin(detail::LineWriter::get());
}

LogBatch::~LogBatch()
{
    thisThread.end();
}

void logLine(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    FormattedLine line(format, args);
    va_end(args);
    thisThread.handOn(priority, line);
}

void logText(int priority, std::string text) noexcept
{
    TextLine line(text);
    thisThread.handOn(priority, line);
}

} // namespace plinth
