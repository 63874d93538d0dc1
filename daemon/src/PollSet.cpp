/*
 * Keeps a pollfd array for poll plus a map from fd to its array index, so each fd appears once.
 * Callers add fds with the events they want, call wait, and then query results by fd.
 */
#include "daemon/PollSet.h"

#include <cerrno>

void PollSet::clear()
{
    fds_.clear();
    index_.clear();
}

void PollSet::add(int fd, short events)
{
    if (fd < 0)
        return;
    const auto it = index_.find(fd);
    if (it != index_.end()) {
        // Adding an fd again ORs the new events into its existing entry.
        fds_[it->second].events |= events;
        return;
    }
    index_.emplace(fd, fds_.size());
    fds_.push_back(pollfd{fd, events, 0});
}

int PollSet::wait(int timeoutMs)
{
    // Cleared first so results from an earlier wait do not remain if poll fails.
    for (auto& p : fds_)
        p.revents = 0;
    return ::poll(fds_.data(), fds_.size(), timeoutMs);
}

bool PollSet::isReady(int fd) const
{
    const auto it = index_.find(fd);
    // Hangup, error and invalid-fd results also count as ready, so the caller's read sees the end
    // or the error.
    return it != index_.end() && (fds_[it->second].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

short PollSet::revents(int fd) const
{
    const auto it = index_.find(fd);
    return it == index_.end() ? 0 : fds_[it->second].revents;
}
