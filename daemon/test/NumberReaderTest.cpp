/*
 * Checks readInt against one table of texts covering whitespace, signs, stray characters, embedded
 * NULs and values at and past the int, 32-bit and long limits. Each row gives the result under
 * each of the three Overflow rules, plus where the number ends. The first test reads the table as
 * written. The second works each expected value out again from std::strtol, so readInt, the table
 * and the strtol reading must all agree.
 */
#include "daemon/NumberReader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

using common::utility::Overflow;
using common::utility::readInt;

namespace {

// Texts at the edges of every range the readers meet: int, 32 bits, long, and beyond.
const struct {
    // Embedded NULs count: c_str() in the second test stops at the first one, so {'5','\0','5'}
    // ends at 1 and {'\0','5'} reads nothing.
    std::string text;
    // Under Overflow::Zero, any value outside int, or a text with no digits, gives 0.
    int zero;
    int clamp;
    // The low 32 bits as a signed int, e.g. "4294967303" is 2^32 + 7 and gives 7. Past long's
    // range this is strtol's saturated value cut down: LONG_MAX gives -1 and LONG_MIN gives 0.
    int lowBits;
    // Characters consumed, including leading whitespace. It is 0 when no digits were read, even
    // after whitespace or a sign.
    size_t end;
} cases[] = {
    {"42", 42, 42, 42, 2},
    {" 42", 42, 42, 42, 3},
    {"\t\n\v\f\r 8", 8, 8, 8, 7},
    {"42abc", 42, 42, 42, 2},
    {"12 ", 12, 12, 12, 2},
    {"1.5", 1, 1, 1, 1},
    {"-7", -7, -7, -7, 2},
    {"+5", 5, 5, 5, 2},
    {"007", 7, 7, 7, 3},
    {"0x10", 0, 0, 0, 1},
    {"abc", 0, 0, 0, 0},
    {"", 0, 0, 0, 0},
    {"-", 0, 0, 0, 0},
    {"+-5", 0, 0, 0, 0},
    {"- 5", 0, 0, 0, 0},
    {std::string{'\0', '5'}, 0, 0, 0, 0},
    {std::string{'5', '\0', '5'}, 5, 5, 5, 1},
    {"2147483647", INT_MAX, INT_MAX, INT_MAX, 10},
    {"-2147483648", INT_MIN, INT_MIN, INT_MIN, 11},
    {"2147483648", 0, INT_MAX, INT_MIN, 10},
    {"-2147483649", 0, INT_MIN, INT_MAX, 11},
    {"4294967295", 0, INT_MAX, -1, 10},
    {"4294967296", 0, INT_MAX, 0, 10},
    {"4294967303", 0, INT_MAX, 7, 10},
    {"9223372036854775807", 0, INT_MAX, -1, 19},
    {"-9223372036854775808", 0, INT_MIN, 0, 20},
    {"9223372036854775808", 0, INT_MAX, -1, 19},
    {"-9223372036854775809", 0, INT_MIN, 0, 20},
    {"18446744073709551616", 0, INT_MAX, -1, 20},
    {"99999999999999999999999x", 0, INT_MAX, -1, 23},
    {"-99999999999999999999", 0, INT_MIN, 0, 21},
};

} // namespace

TEST(NumberReader, EachOverflowRuleAndTheEndOfTheNumber)
{
    for (const auto& c : cases) {
        // 99 is never a right answer, so a readInt that leaves end unwritten fails even on the
        // rows that expect 0.
        size_t end = 99;
        EXPECT_EQ(c.zero, readInt(c.text, Overflow::Zero, &end)) << '"' << c.text << '"';
        EXPECT_EQ(c.end, end) << '"' << c.text << '"';
        EXPECT_EQ(c.clamp, readInt(c.text, Overflow::Clamp)) << '"' << c.text << '"';
        EXPECT_EQ(c.lowBits, readInt(c.text, Overflow::LowBits)) << '"' << c.text << '"';
    }
}

// The readers this one replaced were written on strtol: each rule is the reading that
// their callers got from it.
TEST(NumberReader, ReadsAsTheStrtolReadersDid)
{
    for (const auto& c : cases) {
        const char* begin = c.text.c_str();
        char* stop = nullptr;
        // strtol sets ERANGE only on overflow and never clears it, so a stale value would mark
        // in-range texts as outside.
        errno = 0;
        const long value = std::strtol(begin, &stop, 10);
        // With a 64-bit long, "2147483648" fits without ERANGE, so the int bounds are checked as
        // well.
        const bool outside = errno == ERANGE || value < INT_MIN || value > INT_MAX;
        const int zero = stop == begin || outside ? 0 : static_cast<int>(value);
        // strtol has already saturated at LONG_MIN or LONG_MAX, and that is then clamped again to
        // the int bounds.
        const int clamp = value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : static_cast<int>(value);
        const int atoi = static_cast<int>(value);
        size_t end = 99;
        EXPECT_EQ(zero, readInt(c.text, Overflow::Zero, &end)) << '"' << c.text << '"';
        // stop is left at begin when nothing converts, which gives the 0 the table expects for "",
        // "-" and "- 5".
        EXPECT_EQ(static_cast<size_t>(stop - begin), end) << '"' << c.text << '"';
        EXPECT_EQ(clamp, readInt(c.text, Overflow::Clamp)) << '"' << c.text << '"';
        EXPECT_EQ(atoi, readInt(c.text, Overflow::LowBits)) << '"' << c.text << '"';
    }
}
