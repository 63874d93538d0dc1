#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace quillet {

// Joins what the sub-module sends into whole messages before they are split and run.
//
// A message begins with the marker "[ORLA_EVENT]" and ends where the next one begins;
// the last message of a read is complete once it holds a full 256-byte frame, or when
// nothing more arrived for `quietTime` (a peer that sends shorter messages). Bytes that
// belong to no message (before the first marker) are dropped.
class SubmoduleReceiver {
public:
    static constexpr std::chrono::milliseconds quietTime{100};

    void append(const char* bytes, size_t length, std::chrono::steady_clock::time_point now);
    void append(const std::string& bytes, std::chrono::steady_clock::time_point now)
    {
        append(bytes.data(), bytes.size(), now);
    }
    // The complete messages received so far (empty when none). `dropped` gets the bytes
    // thrown away because they belong to no message.
    std::string takeComplete(std::string& dropped);
    // Everything held, the incomplete last message too, once the peer has been quiet
    // for quietTime; empty otherwise.
    std::string takeStale(std::chrono::steady_clock::time_point now);
    // When takeStale() will have something; time_point::max() when nothing is held.
    std::chrono::steady_clock::time_point staleAt() const;
    void clear() { buffer_.clear(); }
    size_t held() const { return buffer_.size(); }

private:
    std::string buffer_;
    std::chrono::steady_clock::time_point lastInput_{};
};

} // namespace quillet
