#include "quillet/SubmoduleReceiver.h"

#include "quillet/VarnelUtils.h"

#include <cstring>

namespace quillet {

namespace {

const std::string& markerText()
{
    static const std::string marker = VarnelUtils::marker;
    return marker;
}

// Length of the longest end of `text` that is a proper beginning of the marker.
size_t markerPrefixAtEnd(const std::string& text)
{
    const std::string& marker = markerText();
    const size_t longest = std::min(text.size(), marker.size() - 1);
    for (size_t n = longest; n > 0; --n) {
        if (text.compare(text.size() - n, n, marker, 0, n) == 0)
            return n;
    }
    return 0;
}

} // namespace

void SubmoduleReceiver::append(const char* bytes, size_t length, std::chrono::steady_clock::time_point now)
{
    if (length == 0)
        return;
    buffer_.append(bytes, length);
    lastInput_ = now;
}

std::string SubmoduleReceiver::takeComplete(std::string& dropped)
{
    dropped.clear();
    const std::string& marker = markerText();
    const size_t first = buffer_.find(marker);
    if (first == std::string::npos) {
        // Keep only what may still become a marker.
        const size_t keep = markerPrefixAtEnd(buffer_);
        dropped = buffer_.substr(0, buffer_.size() - keep);
        buffer_.erase(0, buffer_.size() - keep);
        return std::string();
    }
    if (first > 0) {
        dropped = buffer_.substr(0, first);
        buffer_.erase(0, first);
    }
    // buffer_ now begins with a marker; everything before the last marker is complete.
    size_t last = buffer_.rfind(marker);
    // The tail is complete once it fills a frame; a marker beginning at its very end
    // belongs to the next message.
    const size_t tailLength = buffer_.size() - last;
    if (tailLength >= VarnelUtils::messageSize)
        last = buffer_.size() - markerPrefixAtEnd(buffer_);
    std::string complete = buffer_.substr(0, last);
    buffer_.erase(0, last);
    return complete;
}

std::string SubmoduleReceiver::takeStale(std::chrono::steady_clock::time_point now)
{
    if (buffer_.empty() || now < staleAt())
        return std::string();
    std::string all;
    all.swap(buffer_);
    // Only the beginning of a marker that never came: no message.
    if (all.compare(0, markerText().size(), markerText()) != 0)
        return std::string();
    return all;
}

std::chrono::steady_clock::time_point SubmoduleReceiver::staleAt() const
{
    if (buffer_.empty())
        return std::chrono::steady_clock::time_point::max();
    return lastInput_ + quietTime;
}

} // namespace quillet
