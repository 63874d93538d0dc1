#pragma once

#include "mave/ClassName.h"
#include "mave/storage/MoBase.h"

#include <boost/optional.hpp>
#include <nlohmann/json.hpp>

#include <string>

namespace mave {
namespace detail {

// One row of the generated class table: the class text and its JSON codec.
struct ClassEntry {
    char const* name;
    // Builds an MO of the class from its data; throws json::DecodeError.
    storage::MoBasePtr (*decode)(nlohmann::json const& data, boost::optional<DistName> const& dn, bool named,
                                 std::string const& path);
    nlohmann::json (*encode)(storage::MoBase const& mo);
};

ClassEntry const* classEntry(std::size_t index);
// The row of a class name, null for a name that is not in the table.
ClassEntry const* classEntry(ClassName const& name);

} // namespace detail
} // namespace mave
