/*
 * Holds ancestry tests on name text, the AncestorFilter predicates built on them, lookup of one
 * MO, numbering of a new instance, and collection of one class's MOs below a name. The MO overload
 * of hasAncestor reduces to the text test. An AncestorFilter compares that result with the answer
 * it wants. descendantsOf collects its result through the view's walk from the ancestor, so its
 * order is the walk's order.
 */
#include "Common/ModelTree.h"

#include <algorithm>
#include <limits>

namespace tessel {
namespace common {

// The size test comes first so the index is in range. "A-1/B-2" below "A-1": 7 > 3, char 3 is "/",
// and the prefix matches, so true. "A-10/B-2": char 3 is "0", so false. With an empty ancestor it
// is true only when the child starts with "/".
bool hasAncestor(std::string const& child, std::string const& ancestor)
{
    return child.size() > ancestor.size() && child[ancestor.size()] == '/' &&
           child.compare(0, ancestor.size(), ancestor) == 0;
}

// The MO's name and the ancestor's are compared as text. An MO not yet named holds the name it is
// to be created under, so a name equal to the ancestor also counts as below. A named MO must lie
// strictly below.
bool hasAncestor(mave::storage::MoBaseCPtr mo, mave::DistName const& ancestor)
{
    if (!mo || !mo->distName)
        return false;
    const std::string own = mo->distName->getString();
    const std::string above = ancestor.getString();
    if (mo->named)
        return hasAncestor(own, above);
    return own == above || hasAncestor(own, above);
}

// below = true: the filter accepts an MO when hasAncestor gives true. A null MO gives false, so it
// fails this filter and passes hasntAncestor.
AncestorFilter hasAncestor(mave::DistName const& ancestor)
{
    return AncestorFilter(ancestor, true);
}

AncestorFilter hasntAncestor(mave::DistName const& ancestor)
{
    return AncestorFilter(ancestor, false);
}

mave::storage::MoBaseCPtr getMo(mave::ImView const& view, mave::DistName const& dn)
{
    return view.getMo(dn);
}

unsigned nextId(std::vector<mave::storage::MoBaseCPtr> const& mos)
{
    return nextId(mos, nullptr);
}

// Every element is dereferenced, so none may be null. The ids are collected only for the wrap
// case. With no MOs, largest stays 0 and the result is 1. Ids {3, 7, 5} give 8.
unsigned nextId(std::vector<mave::storage::MoBaseCPtr> const& mos, bool* wrapped)
{
    if (wrapped)
        *wrapped = false;
    std::vector<std::uint32_t> ids;
    ids.reserve(mos.size());
    std::uint32_t largest = 0;
    for (auto const& mo : mos) {
        const std::uint32_t id = mo->getDistName().getInstanceId();
        ids.push_back(id);
        largest = std::max(largest, id);
    }
    if (largest < std::numeric_limits<std::uint32_t>::max())
        return largest + 1;
    if (wrapped)
        *wrapped = true;
    // The ids are sorted, then scanned for the first gap from 1. For {4294967295, 1, 2, 4}, sorted
    // as 1, 2, 4, 4294967295, candidate goes 1 to 2 to 3; 4 > 3 stops the scan, giving 3. Id 0 and
    // duplicates fall below the candidate and are passed over.
    std::sort(ids.begin(), ids.end());
    std::uint32_t candidate = 1;
    for (auto id : ids) {
        if (id == candidate)
            ++candidate;
        else if (id > candidate)
            break;
    }
    return candidate;
}

std::vector<mave::storage::MoBaseCPtr> descendantsOf(mave::ImView const& view, mave::ClassName const& className,
                                                     mave::DistName const& ancestor)
{
    std::vector<mave::storage::MoBaseCPtr> found;
    // An empty or invalid ancestor returns an empty list without walking.
    if (ancestor.empty() || !ancestor.isValid())
        return found;
    // Depth first in name order is the order of names, the view's order of find.
    view.walk(ancestor, [&](mave::storage::MoBaseCPtr const& mo) {
        // The ancestor itself is left out by a name comparison, and MOs without a name are
        // skipped. The callback always returns true, so the whole subtree is walked.
        if (mo->getClassName() == className && mo->distName && *mo->distName != ancestor)
            found.push_back(mo);
        return true;
    });
    return found;
}

} // namespace common
} // namespace tessel
