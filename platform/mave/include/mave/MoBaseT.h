#pragma once

#include "mave/detail/LoggerStream.h"
#include "mave/storage/MoBase.h"

#include <boost/make_shared.hpp>

namespace mave {

// The typed MO of one generated data record T. className is defined by the generated
// class table for every T, initialised at compile time (usable from static initialisers).
template <class T>
class MoBaseT : public storage::MoBase {
public:
    static ClassName const className;

    explicit MoBaseT(DistName const& dn, bool isParentDn = false) : storage::MoBase(dn, !isParentDn), data()
    {
        validate(dn, isParentDn);
    }
    MoBaseT(DistName const& dn, T const& data) : storage::MoBase(dn, true), data(data) { validate(dn, false); }
    MoBaseT(boost::optional<DistName> const& dn, bool named, T const& data) : storage::MoBase(dn, named), data(data)
    {
    }
    ~MoBaseT() override = default;

    static boost::shared_ptr<MoBaseT> newUniqueObject(boost::optional<DistName> const& parent)
    {
        if (parent)
            return boost::make_shared<MoBaseT>(*parent, true);
        return boost::make_shared<MoBaseT>(boost::optional<DistName>(), false, T());
    }

    // A name of another class than T is logged; the MO is built all the same.
    void validate(DistName const& dn, bool isParentDn)
    {
        if (isParentDn)
            return;
        if (dn.getClassName() != className) {
            detail::LoggerStream(EUlmoSysLogSeverityLevel_Error, "Mave", MAVE_HEADER_PATH("mave/storage/MoBase"), 185,
                                 std::string())
                    .stream()
                << "MoBase constructed from dn: " << dn << " and data of type: " << className;
        }
    }

    storage::MoBasePtr clone() const override { return boost::make_shared<MoBaseT>(distName, named, data); }
    storage::MoBasePtr cloneAs(DistName const& dn) const override
    {
        if (!named)
            return storage::MoBasePtr();
        return boost::make_shared<MoBaseT>(boost::optional<DistName>(dn), true, data);
    }
    ClassName const& getClassName() const override { return className; }

    T data;
};

} // namespace mave
