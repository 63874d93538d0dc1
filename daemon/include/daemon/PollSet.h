#pragma once

#include <cstddef>
#include <poll.h>
#include <unordered_map>
#include <vector>

// The descriptors one pass of a server loop waits on, and after the wait which of them
// are ready. Any descriptor number works (no FD_SETSIZE limit).
class PollSet {
public:
    void clear();
    // Watches `fd` for `events` (POLLIN by default); adding a descriptor again widens
    // what it is watched for.
    void add(int fd, short events = POLLIN);
    // poll(2) on the set; the result of poll.
    int wait(int timeoutMs);
    // Readable, or closed or failed (which a read then reports).
    bool isReady(int fd) const;
    // What poll reported for `fd` (0 when it is not in the set).
    short revents(int fd) const;
    bool empty() const { return fds_.empty(); }

private:
    std::vector<pollfd> fds_;
    std::unordered_map<int, size_t> index_;
};
