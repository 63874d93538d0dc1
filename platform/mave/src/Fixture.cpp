/*
 * Reads and writes test fixtures, which are JSON lists of managed objects. decodeMo turns each one
 * into a FixtureMo through its class registry entry, and encodeMo goes the other way. Failures are
 * thrown as DecodeError with a path such as fixture.mos[2].class, and readFixture turns them into
 * a false return with a message.
 */
#include "mave/Fixture.h"

#include "mave/ClassRegistry.h"
#include "mave/ModelArchiver.h"
#include "mave/detail/Json.h"

#include <fstream>
#include <sstream>

namespace mave {

using detail::json::DecodeError;
using detail::json::Json;

FixtureMo decodeMo(Json const& j, std::string const& path)
{
    namespace json = detail::json;
    json::expectObject(j, path);
    json::refuseUnknown(j, {"dn", "parent", "class", "local", "data"}, path);
    const bool hasDn = j.contains("dn"), hasParent = j.contains("parent");
    // Exactly one of the two is needed; both or neither is refused.
    if (hasDn == hasParent)
        throw DecodeError(path + ": needs either \"dn\" or \"parent\"");
    std::string text;
    json::decode(j.at(hasDn ? "dn" : "parent"), text, path + (hasDn ? ".dn" : ".parent"));
    auto dn = DistName::make(text);
    if (!dn)
        throw DecodeError(path + (hasDn ? ".dn" : ".parent") + ": \"" + text + "\" is not a valid name");
    std::string classText;
    // With "dn" the class may be left out and is read from the name; with "parent" it must be
    // given.
    if (j.contains("class"))
        json::decode(j.at("class"), classText, path + ".class");
    else if (hasDn)
        classText = std::string(dn->getClassName());
    else
        throw DecodeError(path + ": a unique object needs its \"class\"");
    const ClassName className(classText);
    auto const* entry = detail::classEntry(className);
    if (!entry)
        throw DecodeError(path + ".class: unknown class \"" + classText + "\"");
    // A given class must agree with the one in dn, so dn "Cell-1" with class "Port" is refused.
    if (hasDn && dn->getClassName() != className)
        throw DecodeError(path + ": name " + text + " is not of class " + classText);
    FixtureMo result;
    if (j.contains("local")) {
        json::decode(j.at("local"), result.local, path + ".local");
        // localGiven tells an absent "local" apart from an explicit false.
        result.localGiven = true;
    }
    // Made once and shared; the per-class decode then sees an empty object.
    static const Json noData = Json::object();
    auto data = j.find("data");
    // No data, or null: every field at its default.
    result.mo = entry->decode(data != j.end() && !data->is_null() ? *data : noData, dn, hasDn, path + ".data");
    return result;
}

Json encodeMo(storage::MoBase const& mo)
{
    Json j = Json::object();
    // Only named objects that have a name are written under "dn"; others go under "parent", with
    // an empty string when there is no name.
    if (mo.named && mo.distName)
        j["dn"] = mo.distName->getString();
    else
        j["parent"] = mo.distName ? mo.distName->getString() : std::string();
    j["class"] = std::string(mo.getClassName());
    j["local"] = mo.isLocal();
    auto const* entry = detail::classEntry(mo.getClassName());
    // A class with no registry entry writes empty data.
    j["data"] = entry ? entry->encode(mo) : Json::object();
    return j;
}

std::vector<FixtureMo> decodeFixture(Json const& j)
{
    Json const* list = &j;
    // Accepts either a bare array or an object holding only "mos".
    if (j.is_object()) {
        detail::json::refuseUnknown(j, {"mos"}, "fixture");
        if (!j.contains("mos"))
            throw DecodeError("fixture: needs \"mos\"");
        list = &j.at("mos");
    }
    detail::json::expectArray(*list, "fixture.mos");
    std::vector<FixtureMo> mos;
    std::size_t i = 0;
    for (auto const& item : *list)
        mos.push_back(decodeMo(item, "fixture.mos[" + std::to_string(i++) + "]"));
    return mos;
}

bool readFixture(std::string const& path, std::vector<FixtureMo>& mos, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read fixture " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    // Only DecodeError becomes a false return, and other exceptions pass to the caller; mos is
    // assigned only on success.
    try {
        mos = decodeFixture(detail::json::parse(text.str()));
        return true;
    } catch (DecodeError const& e) {
        error = "fixture " + path + ": " + e.what();
    }
    return false;
}

// Holds the model weakly, so an archiver never keeps it alive.
ModelArchiver::ModelArchiver(std::weak_ptr<detail::Model> model, std::string path)
    : model_(std::move(model)), path_(std::move(path))
{
}

ModelArchiver::~ModelArchiver() = default;

} // namespace mave
