#pragma once

#include "mave/ClassName.h"
#include "mave/DistName.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

namespace mave {
namespace storage {

class MoBase;
using MoBasePtr = boost::shared_ptr<MoBase>;
using MoBaseCPtr = boost::shared_ptr<MoBase const>;

// An MO: an optional name and, in the derived MoBaseT<T>, a data record. A named MO's
// distName is its own name; a unique object (not yet named) holds its parent's name until
// the model names it at commit. After it has been handed out an MO does not change: edits
// go into a fresh clone that is committed.
class MoBase {
public:
    MoBase() = default;
    MoBase(boost::optional<DistName> dn, bool named) : distName(std::move(dn)), named(named) {}
    virtual ~MoBase();

    virtual MoBasePtr clone() const = 0;
    virtual MoBasePtr cloneAs(DistName const& dn) const = 0;
    virtual ClassName const& getClassName() const = 0;
    // The stored name; for an unnamed MO the line "Unnamed MoBase asked for its name" is
    // logged and the stored (parent's) name returned all the same.
    virtual DistName const& getDistName() const;

    // True when the MO belongs to the local node.
    bool isLocal() const;

    boost::optional<DistName> distName;
    bool named = false;
};

// Orders MOs by name (unnamed and null first), so sets of MOs list them in name order.
struct MoBaseCPtrLess {
    bool operator()(MoBaseCPtr const& a, MoBaseCPtr const& b) const;
};

} // namespace storage
} // namespace mave
