#pragma once

#include "maveWrapper/Types.h"

#include "oam/BaseLogger.h"

#include <boost/pointer_cast.hpp>

#include <vector>

namespace oamtoolkit {
namespace mavewrapper {

// The typed MO T (a mave::MoBaseT<X>) behind a generic pointer, after checking the
// object's class name; null (logged) for a null object or one of another class.
template <class T>
boost::shared_ptr<T const> moCast(MoBaseCPtr mo)
{
    if (!mo) {
        oam::BaseLogger<0x300001, 255> logger("moCast");
        logger << oam::debug << "Cast to type: " << T::className << " of null object";
        return boost::shared_ptr<T const>();
    }
    if (mo->getClassName().areEqual(T::className))
        return boost::static_pointer_cast<T const>(mo);
    oam::BaseLogger<0x300001, 255> logger("moCast");
    logger << oam::warning << "Bad cast to type: " << T::className << " of object " << mo->getDistName();
    return boost::shared_ptr<T const>();
}

// Element by element; a failed element is null in its place.
template <class T>
std::vector<boost::shared_ptr<T const>> moCast(std::vector<MoBaseCPtr> mos)
{
    std::vector<boost::shared_ptr<T const>> cast;
    cast.reserve(mos.size());
    for (auto const& mo : mos)
        cast.push_back(moCast<T>(mo));
    return cast;
}

} // namespace mavewrapper
} // namespace oamtoolkit
