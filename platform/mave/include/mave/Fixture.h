#pragma once

// MOs as JSON, the form of fixture files and of the MOs in model messages:
//   {"dn": "RAT-1/DCS-2", "class": "DCS", "local": true, "data": {...fields...}}
// "class" may be left out (the name's class); "local" defaults to false for a new MO,
// and an update without it keeps the MO's flag; "data" defaults to the defaults of every
// field. A unique object is given by its parent instead of its name:
//   {"parent": "RAT-1/DCS-2", "class": "CALCULATION_GROUP", "data": {...}}
// A fixture file is {"mos": [MO, ...]} or the bare array.

#include "mave/storage/MoBase.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace mave {

struct FixtureMo {
    storage::MoBasePtr mo;
    bool local = false;
    bool localGiven = false;   // "local" was there
};

// Throws detail::json::DecodeError naming what is wrong and where.
FixtureMo decodeMo(nlohmann::json const& j, std::string const& path);
nlohmann::json encodeMo(storage::MoBase const& mo);
std::vector<FixtureMo> decodeFixture(nlohmann::json const& j);
// Reads and decodes a fixture file; false with `error` set when it cannot.
bool readFixture(std::string const& path, std::vector<FixtureMo>& mos, std::string& error);

} // namespace mave
