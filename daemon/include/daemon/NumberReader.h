#pragma once

#include <cstddef>
#include <string_view>

namespace common {
namespace utility {

// What readInt gives for a number outside the range of int. Each reader of the daemons
// keeps the rule its callers were written against.
enum class Overflow {
    Zero,    // 0
    Clamp,   // INT_MAX or INT_MIN, whichever lies on the number's side
    LowBits, // the low 32 bits of the number as strtol holds it (saturated to the range
             // of long): what glibc's atoi returns
};

// The decimal number at the start of `text`, read as strtol reads it: white space, an
// optional sign, then digits up to the first character that is not one; 0 when no digit
// follows. `end`, when given, gets the offset just past the last digit, or 0 when there
// is no number. Never throws.
int readInt(std::string_view text, Overflow rule, size_t* end = nullptr);

} // namespace utility
} // namespace common
