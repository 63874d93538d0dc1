#include "daemon/NumberReader.h"

#include <charconv>
#include <climits>
#include <cstdint>

namespace common {
namespace utility {

namespace {

// isspace in the C locale, which the daemons never leave.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The magnitude as strtol stores it: saturated to the range of long.
long asLong(unsigned long long magnitude, bool negative, bool tooLarge)
{
    constexpr auto longMax = static_cast<unsigned long long>(LONG_MAX);
    if (!negative)
        return tooLarge || magnitude > longMax ? LONG_MAX : static_cast<long>(magnitude);
    if (tooLarge || magnitude > longMax)
        return LONG_MIN;
    return -static_cast<long>(magnitude);
}

} // namespace

int readInt(std::string_view text, Overflow rule, size_t* end)
{
    if (end != nullptr)
        *end = 0;
    size_t i = 0;
    while (i < text.size() && isBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // Unsigned: from_chars then takes no sign of its own, so "+-5" is no number.
    unsigned long long magnitude = 0;
    const char* first = text.data() + i;
    const auto [stop, error] = std::from_chars(first, text.data() + text.size(), magnitude);
    if (stop == first)
        return 0;
    if (end != nullptr)
        *end = static_cast<size_t>(stop - text.data());
    const long value = asLong(magnitude, negative, error == std::errc::result_out_of_range);
    if (value >= INT_MIN && value <= INT_MAX)
        return static_cast<int>(value);
    switch (rule) {
    case Overflow::Zero:
        return 0;
    case Overflow::Clamp:
        return value < 0 ? INT_MIN : INT_MAX;
    case Overflow::LowBits:
        return static_cast<int>(static_cast<uint32_t>(value));
    }
    return 0;
}

} // namespace utility
} // namespace common
