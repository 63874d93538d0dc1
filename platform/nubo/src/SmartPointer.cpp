/*
 * Backs SmartPointer's null-pointer report: it turns a type into its source spelling and writes
 * the report line to syslog at critical priority.
 */
#include "nubo/SmartPointer.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <syslog.h>

namespace nubo {
namespace detail {

std::string typeName(const std::type_info& type)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    // A failed demangle (nonzero status) falls back to the compiler's raw name.
    return (status == 0 && name) ? std::string(name.get()) : std::string(type.name());
}

void logNullPointer(const std::string& signature)
{
    syslog(LOG_CRIT, "%s: null pointer", signature.c_str());
}

} // namespace detail
} // namespace nubo
