#pragma once

// Strict JSON reading for MO data and model messages: a value of the wrong type or out
// of range is refused with a DecodeError that names where it was, never converted.

#include <boost/optional.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mave {
namespace detail {
namespace json {

using Json = nlohmann::json;

class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(std::string const& path, char const* expected);

// Parses text whose arrays and objects nest at most `maxDepth` deep (deeper input would
// exhaust the stack of a recursive parser); throws DecodeError for anything else. NUL
// bytes may end the text (a sender written in C pads with them); anything after one
// but more of them is refused.
constexpr int maxDepth = 32;
Json parse(std::string const& text);

// The members of the JSON object that `text` holds, in their order: each its name as JSON
// reads it and its value's text as written. Only the grammar is checked, as parse() checks
// it (nesting and NUL bytes too), so a value parse() would refuse (a number past every
// range, a string with half of a surrogate pair) is taken; throws DecodeError for text
// that is not JSON or not an object.
std::vector<std::pair<std::string, std::string>> memberTexts(std::string const& text);

void expectObject(Json const& j, std::string const& path);
void expectArray(Json const& j, std::string const& path);
// Refuses the first member of `j` whose name is not in `known`.
void refuseUnknown(Json const& j, std::initializer_list<char const*> known, std::string const& path);

void decode(Json const& j, std::string& value, std::string const& path);
void decode(Json const& j, bool& value, std::string const& path);
void decode(Json const& j, std::uint8_t& value, std::string const& path);
void decode(Json const& j, std::int32_t& value, std::string const& path);
void decode(Json const& j, std::uint32_t& value, std::string const& path);
void decode(Json const& j, std::uint64_t& value, std::string const& path);
void decode(Json const& j, std::vector<std::string>& value, std::string const& path);
void decode(Json const& j, std::vector<std::uint8_t>& value, std::string const& path);

// null or absent: none.
template <class T>
void decode(Json const& j, boost::optional<T>& value, std::string const& path)
{
    if (j.is_null()) {
        value = boost::none;
        return;
    }
    T v{};
    decode(j, v, path);
    value = std::move(v);
}

inline Json encode(std::string const& v) { return v; }
inline Json encode(bool v) { return v; }
inline Json encode(std::uint8_t v) { return static_cast<unsigned>(v); }
inline Json encode(std::int32_t v) { return v; }
inline Json encode(std::uint32_t v) { return v; }
inline Json encode(std::vector<std::string> const& v) { return Json(v); }
inline Json encode(std::vector<std::uint8_t> const& v)
{
    Json a = Json::array();
    for (auto b : v)
        a.push_back(static_cast<unsigned>(b));
    return a;
}
template <class T>
Json encode(boost::optional<T> const& v)
{
    return v ? encode(*v) : Json(nullptr);
}

} // namespace json
} // namespace detail
} // namespace mave
