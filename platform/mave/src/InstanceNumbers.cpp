/*
 * Keeps the runs of InstanceNumbers disjoint and never adjacent: insert merges a number into the
 * runs it touches, and erase splits the run that holds it.
 */
#include "InstanceNumbers.h"

#include <iterator>

namespace mave {
namespace detail {

std::uint64_t InstanceNumbers::freeFrom(std::uint64_t from) const
{
    if (from >= none)
        return none;
    // Only the run starting at or below from can hold it: with runs 1-3 and 5-5, freeFrom(2) is 4
    // and freeFrom(5) is 6.
    auto next = runs_.upper_bound(static_cast<std::uint32_t>(from));
    if (next == runs_.begin())
        return from;
    auto const& run = *std::prev(next);
    // A run ending at 4294967295 gives 2^32, which is none.
    return run.second >= from ? std::uint64_t(run.second) + 1 : from;
}

void InstanceNumbers::insert(std::uint32_t number)
{
    auto next = runs_.upper_bound(number);
    // `next` starts above `number`, so number + 1 does not wrap where it is compared.
    const bool joinsNext = next != runs_.end() && next->first == number + 1;
    if (next != runs_.begin()) {
        auto previous = std::prev(next);
        // Already in use, so nothing changes.
        if (previous->second >= number)
            return;
        if (previous->second + 1 == number) {
            // Inserting 4 between runs 1-3 and 5-7 leaves the single run 1-7.
            previous->second = joinsNext ? next->second : number;
            if (joinsNext)
                runs_.erase(next);
            return;
        }
    }
    if (joinsNext) {
        const std::uint32_t last = next->second;
        runs_.erase(next);
        runs_.emplace(number, last);
        return;
    }
    runs_.emplace(number, number);
}

void InstanceNumbers::erase(std::uint32_t number)
{
    auto next = runs_.upper_bound(number);
    if (next == runs_.begin())
        return;
    auto run = std::prev(next);
    if (run->second < number)
        return;
    const std::uint32_t first = run->first, last = run->second;
    runs_.erase(run);
    // Erasing 3 from run 1-5 leaves runs 1-2 and 4-5; erasing an end number just shortens the run.
    if (first < number)
        runs_.emplace(first, number - 1);
    if (number < last)
        runs_.emplace(number + 1, last);
}

} // namespace detail
} // namespace mave
