#pragma once

#include "mave/ClassName.h"
#include "mave/DistName.h"

#include <boost/optional.hpp>

#include <sstream>
#include <stdexcept>
#include <string>

namespace oamtoolkit {
namespace mavewrapper {

// Small operations on distinguished names. None throws, logs or reports an error: a
// missing ancestor or a bad text answers false or none.
class DistNames {
public:
    class ParentDnNotFoundException : public std::runtime_error {
    public:
        explicit ParentDnNotFoundException(std::string const& text);
        ~ParentDnNotFoundException() override;
    };

    // Appends "/CLASS-N" for each (class, number) pair, in order.
    static std::ostringstream& createImpl(std::ostringstream& stream, mave::ClassName const& className,
                                          unsigned instance)
    {
        stream << "/" << className.getString() << "-" << std::dec << instance;
        return stream;
    }
    template <class... Rest>
    static std::ostringstream& createImpl(std::ostringstream& stream, mave::ClassName const& className,
                                          unsigned instance, Rest const&... rest)
    {
        createImpl(stream, className, instance);
        return createImpl(stream, rest...);
    }

    // The name of the child CLASS-N of `parent`.
    static mave::DistName create(mave::DistName const& parent, mave::ClassName const& className, unsigned instance)
    {
        std::ostringstream stream;
        stream << parent;
        createImpl(stream, className, instance);
        return mave::DistName(stream.str());
    }

    static bool hasAncestorOfClass(mave::DistName const& dn, mave::ClassName const& className);
    // The name's own class counts too.
    static bool hasDistNameClassNameInPath(mave::DistName const& dn, mave::ClassName const& className);
    static boost::optional<mave::DistName> getAncestorOfClass(mave::DistName const& dn,
                                                              mave::ClassName const& className);
    // The name of the step that follows the RAT ancestor on the name's path.
    static boost::optional<mave::DistName> getRatChildDistName(mave::DistName const& dn);
    // True when `root` is the name itself or one of its ancestors.
    static bool isInSubtreeOf(mave::DistName const& dn, mave::DistName const& root);
    // Moves `dn` up to the nearest name (itself included) of the class; false without one,
    // `dn` then being the top of its path.
    static bool moveUpToClass(mave::DistName& dn, mave::ClassName const& className);
    static bool isDistNameOfClass(std::string const& text, mave::ClassName const& className);
};

} // namespace mavewrapper
} // namespace oamtoolkit
