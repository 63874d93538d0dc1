#pragma once

#include <cstdint>
#include <map>

namespace mave {
namespace detail {

// The instance numbers in use among the children of one class under one parent, kept
// as runs of consecutive numbers: the highest number, and the lowest free one from any
// point on, are each found with one lookup however the numbers lie.
class InstanceNumbers {
public:
    // Past every instance number: what freeFrom gives when none is left.
    static constexpr std::uint64_t none = std::uint64_t(1) << 32;

    bool empty() const { return runs_.empty(); }
    // The highest number in use; 0 when there is none.
    std::uint32_t highest() const { return runs_.empty() ? 0 : runs_.rbegin()->second; }
    // The lowest number at or above `from` that is not in use, or `none`.
    std::uint64_t freeFrom(std::uint64_t from) const;
    void insert(std::uint32_t number);
    void erase(std::uint32_t number);

private:
    std::map<std::uint32_t, std::uint32_t> runs_;   // first -> last: disjoint, never adjacent
};

} // namespace detail
} // namespace mave
