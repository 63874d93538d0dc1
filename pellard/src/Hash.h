#pragma once

// The one hash of Pellard's own tables: a route's identity, the reload memo's set of
// section names, the configurator's table of records and the kernel places of removed
// routes. Of a run of bytes it reads only the length and the first and last 8 bytes
// (names and addresses differ in their numbers, which stand there), so that it is cheap
// enough to ask of every route of a reload (pellard_reload_bench: a reload within 0.05
// of a start).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace pellard {

class Hash {
public:
    Hash& bytes(std::string_view run)
    {
        uint64_t head = 0;
        uint64_t tail = 0;
        if (!run.empty()) // an empty view may hold no pointer at all
            std::memcpy(&head, run.data(), std::min<size_t>(8, run.size()));
        if (run.size() > 8)
            std::memcpy(&tail, run.data() + run.size() - 8, 8);
        return word(head * 0x9e3779b97f4a7c15ull ^ tail * 0xc2b2ae3d27d4eb4full ^ run.size());
    }

    Hash& word(uint64_t value)
    {
        h_ = (h_ ^ value) * 0x100000001b3ull;
        return *this;
    }

    // What went in spreads over the value's top bits and its low ones, so that either
    // will do as the index of a table.
    uint64_t value() const
    {
        const uint64_t h = (h_ ^ (h_ >> 32)) * 0xff51afd7ed558ccdull;
        return h ^ (h >> 29);
    }

private:
    uint64_t h_ = 0;
};

} // namespace pellard
