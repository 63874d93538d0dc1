#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace quillet {

// Joins what the sub-module sends into whole messages before they are split and run.
//
// A message begins with the marker "[ORLA_EVENT]" and ends at the first of: the next
// marker, a NUL byte (a sender written in C ends its text there and fills the frame
// with NULs), or the end of its 256-byte frame. The last message is also complete when
// nothing more arrived for `quietTime` (a peer that sends shorter messages). What lies
// between the end of a message and the next marker belongs to no message and is
// dropped: NUL bytes silently, any other text reported once its run is over.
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
    // Everything held, the unfinished last message too, once the peer has been quiet
    // for quietTime; empty otherwise.
    std::string takeStale(std::chrono::steady_clock::time_point now, std::vector<std::string>& dropped);
    // When takeStale() will have something; time_point::max() when nothing is held.
    std::chrono::steady_clock::time_point staleAt() const;
    void clear()
    {
        buffer_.clear();
        outside_.clear();
    }
    size_t held() const { return buffer_.size() + outside_.size(); }
    // Bytes of an unfinished message (or of the beginning of a marker) held: the
    // beginning of a frame whose rest the sub-module has still to send.
    size_t unfinished() const { return buffer_.size(); }

private:
    std::string take(bool final, std::vector<std::string>& dropped);
    size_t messageEnd(size_t start, bool final) const;
    void dropOutside(size_t from, size_t to, std::vector<std::string>& dropped);
    void reportOutside(std::vector<std::string>& dropped);

    // Bytes not looked at yet, or an unfinished message or marker at their beginning.
    std::string buffer_;
    // Dropped text of the current run outside any message, not yet reported.
    std::string outside_;
    std::chrono::steady_clock::time_point lastInput_{};
};

} // namespace quillet
