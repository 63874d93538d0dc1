#pragma once

// Tree functions on the model view: ancestry tests on name texts, one MO by name, the MOs
// of a class anywhere below a name, and the next free instance number.

#include "mave/ImView.h"
#include "mave/MoBaseT.h"

#include <string>
#include <vector>

namespace tessel {
namespace common {

// True when `child` lies below `ancestor` at any depth: it starts with `ancestor` and the
// next character is "/". A name is not its own ancestor.
bool hasAncestor(std::string const& child, std::string const& ancestor);
// The same on an MO's own name; false for a null MO. An MO not yet named lies below the
// name it is to be created under.
bool hasAncestor(mave::storage::MoBaseCPtr mo, mave::DistName const& ancestor);

// MO filters for the view: below `ancestor`, and not below it.
class AncestorFilter {
public:
    AncestorFilter(mave::DistName ancestor, bool below) : ancestor_(std::move(ancestor)), below_(below) {}
    bool operator()(mave::storage::MoBaseCPtr const& mo) const { return hasAncestor(mo, ancestor_) == below_; }

private:
    mave::DistName ancestor_;
    bool below_;
};
AncestorFilter hasAncestor(mave::DistName const& ancestor);
AncestorFilter hasntAncestor(mave::DistName const& ancestor);

// The view's MO of that name; null when the view does not see one.
mave::storage::MoBaseCPtr getMo(mave::ImView const& view, mave::DistName const& dn);

// 1 + the largest instance number of the MOs' names (1 for none). When the largest is
// 2^32 - 1 the count would wrap onto an existing name: the smallest free number from 1 is
// taken instead and `wrapped` (when given) is set. Every element must be non-null.
unsigned nextId(std::vector<mave::storage::MoBaseCPtr> const& mos);
unsigned nextId(std::vector<mave::storage::MoBaseCPtr> const& mos, bool* wrapped);

// Every MO of that class that the view sees anywhere below `ancestor`, in name order (the
// view's order). Walks the subtree of `ancestor` by the store's tree instead of testing
// every MO of the class, so the cost follows the subtree, not the model.
std::vector<mave::storage::MoBaseCPtr> descendantsOf(mave::ImView const& view, mave::ClassName const& className,
                                                     mave::DistName const& ancestor);

template <class T>
std::vector<mave::storage::MoBaseCPtr> descendantsOf(mave::ImView const& view, mave::DistName const& ancestor)
{
    return descendantsOf(view, mave::MoBaseT<T>::className, ancestor);
}

} // namespace common
} // namespace tessel
