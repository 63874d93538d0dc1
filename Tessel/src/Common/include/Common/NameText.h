#pragma once

// Distinguished names taken apart as plain text. A name is steps "CLASS-N" joined by "/",
// the topmost first; these functions look at the last "/" and the last "-" only, so they
// accept any text and never read outside it. Returned views point into the text passed in.

#include "mave/MoBaseT.h"

#include <boost/utility/string_view.hpp>

#include <string>

namespace tessel {

// The digits right after the last "-" (up to the first non-digit) as a 32-bit number,
// modulo 2^32; 0 when there are none or the text holds no "-".
unsigned getInstanceId(boost::string_view dn);

// The text before the last "/"; empty when there is none.
boost::string_view getParent(boost::string_view dn);

// The class of the last step: between the last "/" and the last "-", or everything after
// the last "/" when the last step has no "-". Empty for a name of one step.
boost::string_view getClass(boost::string_view dn);

// The nearest proper ancestor of `dn` whose class is `className`; empty when there is none.
// The topmost step has no class and is never found.
boost::string_view getAncestor(boost::string_view dn, boost::string_view className);
std::string getAncestor(std::string const& dn, std::string const& className);

template <class T>
bool hasClass(boost::string_view dn)
{
    return getClass(dn) == mave::MoBaseT<T>::className.getString();
}

template <class T>
boost::string_view getAncestor(boost::string_view dn)
{
    return getAncestor(dn, mave::MoBaseT<T>::className.getString());
}

template <class T>
bool hasAncestor(boost::string_view dn)
{
    return !getAncestor<T>(dn).empty();
}

} // namespace tessel
