/*
 * Implements the name helpers on top of DistName's ancestor lookup, subtree test and parent walk,
 * and adds a check that a text is a valid name of a given class.
 */
#include "maveWrapper/DistNames.h"

#include "mave/Classes.h"

namespace oamtoolkit {
namespace mavewrapper {

DistNames::ParentDnNotFoundException::ParentDnNotFoundException(std::string const& text)
    : std::runtime_error("ParentDnNotFoundException: " + text)
{
}

DistNames::ParentDnNotFoundException::~ParentDnNotFoundException() = default;

bool DistNames::hasAncestorOfClass(mave::DistName const& dn, mave::ClassName const& className)
{
    return dn.getFirstAncestor(className).has_value();
}

bool DistNames::hasDistNameClassNameInPath(mave::DistName const& dn, mave::ClassName const& className)
{
    // The name's own class is compared first, and the ancestors are searched only when it differs.
    return className.areEqual(dn.getClassName()) || hasAncestorOfClass(dn, className);
}

boost::optional<mave::DistName> DistNames::getAncestorOfClass(mave::DistName const& dn,
                                                              mave::ClassName const& className)
{
    return dn.getFirstAncestor(className);
}

boost::optional<mave::DistName> DistNames::getRatChildDistName(mave::DistName const& dn)
{
    auto ancestor = dn.getFirstAncestor(mave::MoBaseT<mave::RAT>::className);
    if (!ancestor)
        return boost::none;
    const std::string s = dn.getString();
    const std::string a = ancestor->getString();
    // The search starts one character past the end of the ancestor's text. For
    // "/X-1/RAT-1/B-2/C-3" with ancestor "/X-1/RAT-1" (10 characters), it finds the slash before
    // C-3 and gives "/X-1/RAT-1/B-2"; if no slash follows, the whole name is returned.
    const auto slash = s.find('/', a.size() + 1);
    return mave::DistName(slash == std::string::npos ? s : s.substr(0, slash));
}

bool DistNames::isInSubtreeOf(mave::DistName const& dn, mave::DistName const& root)
{
    return dn.isAtOrBelow(root);
}

bool DistNames::moveUpToClass(mave::DistName& dn, mave::ClassName const& className)
{
    // The walk stops at the first name of the class, or at a name with no parent record; the
    // return value tells which.
    while (!dn.getClassName().areEqual(className) && dn.data() && dn.data()->parentRecord())
        dn = dn.getParent();
    return dn.getClassName().areEqual(className);
}

bool DistNames::isDistNameOfClass(std::string const& text, mave::ClassName const& className)
{
    // Empty text is answered false without parsing; text that does not make a valid name is also
    // false.
    if (text.empty())
        return false;
    auto dn = mave::DistName::make(text);
    if (!dn || !dn->isValid())
        return false;
    return dn->getClassName().areEqual(className);
}

} // namespace mavewrapper
} // namespace oamtoolkit
