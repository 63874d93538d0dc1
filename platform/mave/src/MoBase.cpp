/*
 * Gives storage MoBase objects their name accessors, and a total ordering for pointers to them.
 */
#include "mave/storage/MoBase.h"

#include "mave/detail/LoggerStream.h"

namespace mave {
namespace storage {

MoBase::~MoBase() = default;

// An unnamed MO is logged as an error but still returns its distName when one is set. Only without
// one does it fall back to a shared empty name.
DistName const& MoBase::getDistName() const
{
    static DistName const none;
    if (!named) {
        detail::LoggerStream(EUlmoSysLogSeverityLevel_Error, "Mave", MAVE_HEADER_PATH("mave/storage/MoBase"), 47,
                             std::string())
                .stream()
            << "Unnamed MoBase asked for its name";
    }
    return distName ? *distName : none;
}

bool MoBase::isLocal() const
{
    // The relaxed load reads the flag alone and orders no other memory access.
    return named && distName && distName->data() && distName->data()->local.load(std::memory_order_relaxed);
}

bool MoBaseCPtrLess::operator()(MoBaseCPtr const& a, MoBaseCPtr const& b) const
{
    // Null pointers sort first, then MOs without a distName, then the rest by name. Equal names
    // fall back to the address, so two distinct objects never compare equal.
    if (!a || !b)
        return !a && b;
    const bool an = a->distName.has_value(), bn = b->distName.has_value();
    if (an != bn)
        return !an;
    if (an && *a->distName != *b->distName)
        return *a->distName < *b->distName;
    return a.get() < b.get();
}

} // namespace storage
} // namespace mave
