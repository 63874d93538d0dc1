#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace quillet {

// Joins what the sub-module sends into whole messages before they are split and run.
// A command never runs with a field that was not sent.
//
// A message begins with the marker "[ORLA_EVENT]" and ends at the first of: the next
// marker, a NUL byte (a sender written in C ends its text there and fills the frame
// with NULs), or the end of its 256-byte frame. A peer that has ended a message so (a
// NUL, or a frame filled to its end) frames its messages: each is whole only so, however
// long TCP holds back the rest. From a peer not seen to frame them, the last message is
// also whole once nothing more arrived for `quietTime`, if nothing shows that it is cut:
// it ends at a field separator ("$"). When the connection ends, a message that is not
// whole by these rules is cut: it is dropped, never run. What came right after a message
// may show that it was whole (endMessage). What lies between the end of a message and the
// next marker belongs to no message and is dropped: NUL bytes silently, any other text
// reported once its run is over.
//
// The result depends only on the bytes and on pauses of quietTime, never on how the
// bytes were cut into reads.
class SubmoduleReceiver {
public:
    static constexpr std::chrono::milliseconds quietTime{100};
    // Dropped text is reported in pieces of at most this many bytes.
    static constexpr size_t reportLimit = 1024;

    void append(const char* bytes, size_t length, std::chrono::steady_clock::time_point now);
    void append(const std::string& bytes, std::chrono::steady_clock::time_point now)
    {
        append(bytes.data(), bytes.size(), now);
    }
    // The complete messages received so far, joined in arrival order (empty when none).
    // Each run of dropped text that is over is added to `dropped`.
    std::string takeComplete(std::vector<std::string>& dropped);
    // Once staleAt() has come, the same, and, the peer having been quiet for quietTime,
    // the unfinished last message if it may end unfilled and the dropped text held; empty
    // before.
    std::string takeStale(std::chrono::steady_clock::time_point now, std::vector<std::string>& dropped);
    // Everything held, the connection having ended: the whole messages; the text of a
    // message that is not whole goes to `cut`. Nothing is held afterwards.
    std::string takeAtEnd(std::vector<std::string>& dropped, std::string& cut);
    // The message being received is whole as it is: what came next was no part of it.
    void endMessage();
    // When takeStale() will have something: time_point::min() when it has already,
    // time_point::max() when waiting changes nothing.
    std::chrono::steady_clock::time_point staleAt() const;
    // Forgets what is held (not what the peer was seen to do).
    void clear()
    {
        buffer_.clear();
        outside_.clear();
        ready_.clear();
        reports_.clear();
    }
    size_t held() const { return buffer_.size() + outside_.size() + ready_.size() + reports_.size(); }
    // Bytes of an unfinished message (or of the beginning of a marker) held: the
    // beginning of a message whose rest the sub-module may still send.
    size_t unfinished() const { return buffer_.size(); }
    // The peer ends its messages with a NUL or fills their frames.
    bool framed() const { return framed_; }

private:
    enum class Mode { Complete, Quiet, End };
    std::string take(Mode mode, std::vector<std::string>& dropped, std::string* cut);
    size_t messageEnd(size_t start, bool final);
    // The unfinished message held may end where it is, unfilled.
    bool mayEndUnfilled() const;
    void dropOutside(size_t from, size_t to, std::vector<std::string>& dropped);
    void reportOutside(std::vector<std::string>& dropped);

    // Bytes not looked at yet, or an unfinished message or marker at their beginning.
    std::string buffer_;
    // Dropped text of the current run outside any message, not yet reported.
    std::string outside_;
    // Whole messages not handed on yet, and dropped text to report with them.
    std::string ready_;
    std::vector<std::string> reports_;
    bool framed_ = false;
    std::chrono::steady_clock::time_point lastInput_{};
};

} // namespace quillet
