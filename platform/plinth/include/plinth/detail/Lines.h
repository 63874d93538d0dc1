#pragma once

// Lines packed one after the other in one buffer, each its priority, its length and its
// text: a run of them is queued, and sent, without an allocation per line.
#include "plinth/detail/Allocation.h"

#include <cstddef>
#include <cstring>
#include <vector>

namespace plinth {
namespace detail {

class Lines {
public:
    Lines() = default;
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;

    size_t count() const { return count_; }
    size_t bytes() const { return bytes_.size(); }
    bool empty() const { return count_ == 0; }

    // Adds a line of `length` bytes that `write(room)` puts in place; the room has one
    // byte more, for the terminator a formatter writes. May throw std::bad_alloc, and
    // then adds nothing.
    template <typename Write>
    void add(int priority, size_t length, Write&& write)
    {
        const size_t at = bytes_.size();
        bytes_.resize(at + sizeof(Head) + length + 1);
        const Head head{priority, length};
        std::memcpy(&bytes_[at], &head, sizeof(head));
        write(&bytes_[at + sizeof(Head)]);
        bytes_.resize(at + sizeof(Head) + length);
        ++count_;
    }

    // f(priority, text, length) for each line, in order.
    template <typename F>
    void forEach(F&& f) const
    {
        for (size_t at = 0; at < bytes_.size();) {
            Head head;
            std::memcpy(&head, &bytes_[at], sizeof(head));
            at += sizeof(Head);
            f(head.priority, &bytes_[at], head.length);
            at += head.length;
        }
    }

    // Keeps the room, for the lines to come.
    void clear()
    {
        bytes_.clear();
        count_ = 0;
    }

private:
    struct Head {
        int priority;
        size_t length;
    };
    std::vector<char, BufferAllocator<char>> bytes_;
    size_t count_ = 0;
};

} // namespace detail
} // namespace plinth
