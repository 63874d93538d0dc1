/*
 * Holds the unsent tails of outgoing messages, up to limit_ bytes, and tells when sending stalls.
 * took records progress, and stalled or stallAt measure stallLimit_ from that progress while bytes
 * wait. clear does not reset lastProgress_.
 */
#include "quillet/SubmoduleOutbox.h"

namespace quillet {

void SubmoduleOutbox::keep(const std::string& message, size_t sent)
{
    // A tail that would pass limit_ is not stored; only the overflow flag is raised.
    if (bytes_.size() + (message.size() - sent) > limit_)
        overflow_ = true;
    else
        bytes_.append(message, sent, std::string::npos);
}

void SubmoduleOutbox::took(size_t n, Clock::time_point now)
{
    bytes_.erase(0, n);
    lastProgress_ = now;
}

bool SubmoduleOutbox::stalled(Clock::time_point now) const
{
    return overflow_ || (!bytes_.empty() && now - lastProgress_ >= stallLimit_);
}

SubmoduleOutbox::Clock::time_point SubmoduleOutbox::stallAt() const
{
    return bytes_.empty() ? Clock::time_point::max() : lastProgress_ + stallLimit_;
}

void SubmoduleOutbox::clear()
{
    bytes_.clear();
    overflow_ = false;
}

} // namespace quillet
