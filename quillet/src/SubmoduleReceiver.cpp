#include "quillet/SubmoduleReceiver.h"

#include "quillet/VarnelUtils.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace quillet {

namespace {

const std::string& markerText()
{
    static const std::string marker = VarnelUtils::marker;
    return marker;
}

// Length of the longest end of `text`, from `from` on, that is a proper beginning of the
// marker.
size_t markerPrefixAtEnd(const std::string& text, size_t from)
{
    const std::string& marker = markerText();
    const size_t longest = std::min(text.size() - std::min(from, text.size()), marker.size() - 1);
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

// Where the message that begins at `start` ends; npos while that is not known yet. Only
// its frame is searched: a long buffer of held-back messages stays linear to take. A
// message that a NUL or its frame's end ends shows that the peer frames its messages.
// `final`: nothing more comes.
size_t SubmoduleReceiver::messageEnd(size_t start, bool final)
{
    const std::string& marker = markerText();
    const size_t frameEnd = start + VarnelUtils::messageSize;
    const size_t frameHere = std::min(frameEnd, buffer_.size());
    const void* nulAt = std::memchr(buffer_.data() + start, '\0', frameHere - start);
    const size_t nul = nulAt == nullptr ? std::string::npos
                                        : static_cast<size_t>(static_cast<const char*>(nulAt) - buffer_.data());
    // A marker that begins within the frame, or right after it.
    const size_t searched = std::min(frameEnd + marker.size(), buffer_.size());
    const size_t next = std::string_view(buffer_.data(), searched).find(marker, start + 1);
    const size_t end = std::min({nul, frameEnd, next});
    if (end < frameEnd || next == frameEnd) {
        // A NUL or a whole marker: nothing that comes later can end it sooner.
        if (end == nul || end == frameEnd)
            framed_ = true;
        return end;
    }
    if (frameEnd <= buffer_.size()) {
        // The message fills its frame, unless a marker begins within the frame and ends
        // after what is here.
        const size_t prefix = final ? 0 : markerPrefixAtEnd(buffer_, start + 1);
        if (prefix == 0 || buffer_.size() - prefix >= frameEnd) {
            framed_ = true;
            return frameEnd;
        }
    }
    return std::string::npos;
}

bool SubmoduleReceiver::mayEndUnfilled() const
{
    const std::string& marker = markerText();
    return !framed_ && buffer_.size() > marker.size() && buffer_.compare(0, marker.size(), marker) == 0 &&
           buffer_.back() == '$';
}

void SubmoduleReceiver::dropOutside(size_t from, size_t to, std::vector<std::string>& dropped)
{
    for (size_t i = from; i < to; ++i) {
        if (buffer_[i] == '\0')
            continue; // a C sender's filling
        outside_ += buffer_[i];
        if (outside_.size() == reportLimit)
            reportOutside(dropped);
    }
}

void SubmoduleReceiver::reportOutside(std::vector<std::string>& dropped)
{
    if (outside_.empty())
        return;
    dropped.push_back(std::move(outside_));
    outside_.clear();
}

std::string SubmoduleReceiver::take(Mode mode, std::vector<std::string>& dropped, std::string* cut)
{
    const std::string& marker = markerText();
    std::string messages = std::move(ready_);
    ready_.clear();
    dropped.insert(dropped.end(), reports_.begin(), reports_.end());
    reports_.clear();
    size_t pos = 0;
    for (;;) {
        const size_t start = buffer_.find(marker, pos);
        if (start == std::string::npos) {
            // Keep what may still become a marker, unless nothing more can come.
            const size_t keep = mode == Mode::End ? 0 : markerPrefixAtEnd(buffer_, pos);
            dropOutside(pos, buffer_.size() - keep, dropped);
            pos = buffer_.size() - keep;
            break;
        }
        dropOutside(pos, start, dropped);
        reportOutside(dropped);
        pos = start;
        const size_t end = messageEnd(start, mode == Mode::End);
        if (end == std::string::npos)
            break;
        messages.append(buffer_, start, end - start);
        pos = end;
    }
    buffer_.erase(0, pos);
    // What is held now is an unfinished message or the beginning of a marker.
    if (mode != Mode::Complete) {
        if (mayEndUnfilled()) {
            messages += buffer_;
            buffer_.clear();
        }
        if (mode == Mode::End) {
            *cut = std::move(buffer_);
            buffer_.clear();
        }
        reportOutside(dropped);
    }
    return messages;
}

std::string SubmoduleReceiver::takeComplete(std::vector<std::string>& dropped)
{
    return take(Mode::Complete, dropped, nullptr);
}

std::string SubmoduleReceiver::takeStale(std::chrono::steady_clock::time_point now,
                                         std::vector<std::string>& dropped)
{
    if (now < staleAt())
        return std::string();
    return take(now >= lastInput_ + quietTime ? Mode::Quiet : Mode::Complete, dropped, nullptr);
}

std::string SubmoduleReceiver::takeAtEnd(std::vector<std::string>& dropped, std::string& cut)
{
    cut.clear();
    return take(Mode::End, dropped, &cut);
}

void SubmoduleReceiver::endMessage()
{
    // What is dropped meanwhile is reported with what is taken next.
    std::vector<std::string> dropped;
    ready_ = take(Mode::Complete, dropped, nullptr);
    const std::string& marker = markerText();
    if (buffer_.size() >= marker.size() && buffer_.compare(0, marker.size(), marker) == 0) {
        ready_ += buffer_;
    } else {
        dropOutside(0, buffer_.size(), dropped); // the beginning of a marker, no more
        reportOutside(dropped);
    }
    buffer_.clear();
    reports_ = std::move(dropped);
}

std::chrono::steady_clock::time_point SubmoduleReceiver::staleAt() const
{
    if (!ready_.empty() || !reports_.empty())
        return std::chrono::steady_clock::time_point::min();
    if (outside_.empty() && !mayEndUnfilled())
        return std::chrono::steady_clock::time_point::max();
    return lastInput_ + quietTime;
}

} // namespace quillet
