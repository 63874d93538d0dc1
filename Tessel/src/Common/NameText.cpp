/*
 * Takes distinguished names apart as text by searching from the end for "/" and "-". Every result
 * is a string_view into the text passed in, except the std::string overload of getAncestor, which
 * copies its result. getAncestor climbs through getParent and tests each shorter name with
 * getClass.
 */
#include "Common/NameText.h"

namespace tessel {

// The last "-" may lie in an earlier step: "A-3/B" finds the dash at index 1, reads "3", stops at
// "/", and gives 3. "X-4a" gives 4, and "X-" gives 0.
unsigned getInstanceId(boost::string_view dn)
{
    const auto dash = dn.rfind('-');
    if (dash == boost::string_view::npos)
        return 0;
    // Unsigned arithmetic wraps by definition: a long run of digits is read modulo 2^32.
    std::uint32_t value = 0;
    // The digits stop at the first non-digit or at the end of the text. Overflow wraps:
    // "X-4294967296" reads as 0.
    for (std::size_t i = dash + 1; i < dn.size() && dn[i] >= '0' && dn[i] <= '9'; ++i)
        value = value * 10u + static_cast<std::uint32_t>(dn[i] - '0');
    return value;
}

boost::string_view getParent(boost::string_view dn)
{
    const auto slash = dn.rfind('/');
    if (slash == boost::string_view::npos)
        return boost::string_view();
    return dn.substr(0, slash);
}

// "RAT-1/DCS-2": the slash is at 5 and the dash at 9, giving substr(6, 3) = "DCS". "A-1/B": the
// dash lies before the slash, so the result is "B". "RAT-1" and "A/B" both give empty, the first
// having no "/" and the second no "-".
boost::string_view getClass(boost::string_view dn)
{
    const auto slash = dn.rfind('/');
    const auto dash = dn.rfind('-');
    if (slash == boost::string_view::npos || dash == boost::string_view::npos)
        return boost::string_view();
    if (dash < slash)
        return dn.substr(slash + 1);
    return dn.substr(slash + 1, dash - slash - 1);
}

boost::string_view getAncestor(boost::string_view dn, boost::string_view className)
{
    // An empty class would match the class-less topmost step.
    if (className.empty())
        return boost::string_view();
    // Each pass cuts the text at its last "/", so it gets strictly shorter and the loop ends once
    // it is empty. "RAT-1/DCS-1/CG-2" with "DCS" gives "RAT-1/DCS-1". With "RAT" the search
    // reaches "RAT-1", whose class is empty, and then returns empty.
    for (;;) {
        dn = getParent(dn);
        if (dn.empty() || getClass(dn) == className)
            return dn;
    }
}

std::string getAncestor(std::string const& dn, std::string const& className)
{
    const auto found = getAncestor(boost::string_view(dn), boost::string_view(className));
    return std::string(found.data(), found.size());
}

} // namespace tessel
