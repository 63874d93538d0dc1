/*
 * Keeps a server loop's listener out of its poll for a pause after accept fails for want of
 * resources, and shortens poll timeouts so the loop wakes when the pause ends.
 */
#include "daemon/AcceptPause.h"

#include <cerrno>

int AcceptPause::timeout(Clock::time_point now, int timeoutMs) const
{
    if (listening(now))
        return timeoutMs;
    // Rounded up: with 0.3 ms left poll gets 1, not 0, so it does not return before the pause
    // ends.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until_ - now).count();
    const int rest = static_cast<int>(left);
    return timeoutMs < 0 || rest < timeoutMs ? rest : timeoutMs;
}

bool AcceptPause::failed(int error, Clock::time_point now)
{
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
        return false;
    default:
        break;
    }
    // Each failure in an episode restarts the pause from `now`, but only the first one is
    // reported.
    until_ = now + pause_;
    const bool first = !inEpisode_;
    inEpisode_ = true;
    return first;
}
