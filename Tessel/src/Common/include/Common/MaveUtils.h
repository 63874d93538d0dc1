#pragma once

// The program's MO templates: class-checked downcasts, and naming and building new MOs
// below a parent.

#include "mave/MoBaseT.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

// A failed check stops the process as a failed assertion does, in every build type.
#define TESSEL_CHECK(e) \
    ((e) ? static_cast<void>(0) : ::tessel::detail::checkFailed(#e, __FILE__, __LINE__, __PRETTY_FUNCTION__))

namespace tessel {
namespace detail {

// Writes "program: file:line: function: Assertion `expression' failed." and aborts.
[[noreturn]] void checkFailed(char const* expression, char const* file, unsigned line, char const* function);

inline std::string const& parentText(std::string const& parent)
{
    return parent;
}

inline std::string parentText(mave::DistName const& parent)
{
    return parent.getString();
}

} // namespace detail
} // namespace tessel

namespace tessel {
namespace common {

// The MO seen as MoClass (a mave::MoBaseT<T>); null for null. Callers pass only MOs that
// a find or a subscription for that very class returned; any other class stops the
// process with a failed assertion that names the expression and its place here.
template <class MoClass>
boost::shared_ptr<MoClass const> downcast(mave::storage::MoBaseCPtr const& mo)
{
    if (!mo)
        return boost::shared_ptr<MoClass const>();
    TESSEL_CHECK(mo->getClassName() == MoClass::className);
    return boost::static_pointer_cast<MoClass const>(mo);
}

// Each element downcast; order and length kept, nulls stay null.
template <class MoClass>
std::vector<boost::shared_ptr<MoClass const>> downcast(std::vector<mave::storage::MoBaseCPtr> const& mos)
{
    std::vector<boost::shared_ptr<MoClass const>> result;
    result.reserve(mos.size());
    for (auto const& mo : mos)
        result.push_back(downcast<MoClass>(mo));
    return result;
}

} // namespace common

// parent + "/" + T's class + "-" + id in decimal.
template <class T>
std::string makeName(unsigned id, std::string const& parent)
{
    return parent + "/" + std::string(mave::MoBaseT<T>::className) + "-" + std::to_string(id);
}

// A new MO of `data` named makeName<T>(id, parent); `parent` is a text or a name, `id` is
// cut to its low 32 bits. Not stored anywhere: the caller commits it.
template <class T, class Id, class Parent>
boost::shared_ptr<mave::MoBaseT<T>> makeMo(T const& data, Id&& id, Parent&& parent)
{
    const auto low = static_cast<unsigned>(static_cast<std::uint32_t>(id));
    return boost::make_shared<mave::MoBaseT<T>>(mave::DistName(makeName<T>(low, detail::parentText(parent))), data);
}

} // namespace tessel
