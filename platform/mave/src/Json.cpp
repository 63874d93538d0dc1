#include "mave/detail/Json.h"

#include <cstring>
#include <limits>

namespace mave {
namespace detail {
namespace json {

void fail(std::string const& path, char const* expected)
{
    throw DecodeError((path.empty() ? std::string("message") : path) + ": expected " + expected);
}

namespace {

// Where the JSON text ends: at the first NUL, when only NULs follow it.
std::size_t textLength(std::string const& text)
{
    const auto nul = text.find('\0');
    if (nul == std::string::npos)
        return text.size();
    if (text.find_first_not_of('\0', nul) != std::string::npos)
        throw DecodeError("message: text after a NUL byte");
    return nul;
}

std::size_t skipSpace(std::string const& text, std::size_t at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
        ++at;
    return at;
}

// Past the string that starts at `at` (its opening quote).
std::size_t skipString(std::string const& text, std::size_t at)
{
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\')
            ++at;
        else if (text[at] == '"')
            return at + 1;
    }
    return text.size();
}

// Past the value that starts at `at`.
std::size_t skipValue(std::string const& text, std::size_t at)
{
    if (at >= text.size())
        return at;
    if (text[at] == '"')
        return skipString(text, at);
    if (text[at] == '{' || text[at] == '[') {
        int depth = 0;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '"') {
                at = skipString(text, at);
                continue;
            }
            ++at;
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return at;
        }
        return at;
    }
    // A number, true, false or null: up to what may follow a value (strchr stops at NUL too).
    while (at < text.size() && !std::strchr(",}] \t\n\r", text[at]))
        ++at;
    return at;
}

} // namespace

boost::optional<std::string> memberText(std::string const& text, std::string const& name)
{
    boost::optional<std::string> found;
    std::size_t at = skipSpace(text, 0);
    if (at >= text.size() || text[at] != '{')
        return found;
    for (at = skipSpace(text, at + 1); at < text.size() && text[at] == '"';) {
        const std::size_t keyEnd = skipString(text, at);
        // A name may be written with escapes: compared as JSON reads it.
        const bool match = Json::parse(text.substr(at, keyEnd - at)).get_ref<std::string const&>() == name;
        at = skipSpace(text, keyEnd);
        if (at >= text.size() || text[at] != ':')
            return found;
        const std::size_t start = skipSpace(text, at + 1);
        const std::size_t end = skipValue(text, start);
        if (match)
            found = text.substr(start, end - start);
        at = skipSpace(text, end);
        if (at < text.size() && text[at] == ',')
            at = skipSpace(text, at + 1);
    }
    return found;
}

Json parse(std::string const& text)
{
    const std::size_t length = textLength(text);
    int depth = 0;
    bool inString = false, escaped = false;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{') {
            if (++depth > maxDepth)
                throw DecodeError("message: nested deeper than " + std::to_string(maxDepth) + " levels");
        } else if (c == ']' || c == '}')
            --depth;
    }
    try {
        return Json::parse(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
    } catch (Json::exception const& e) {
        throw DecodeError(std::string("not JSON: ") + e.what());
    }
}

void expectObject(Json const& j, std::string const& path)
{
    if (!j.is_object())
        fail(path, "an object");
}

void expectArray(Json const& j, std::string const& path)
{
    if (!j.is_array())
        fail(path, "an array");
}

void refuseUnknown(Json const& j, std::initializer_list<char const*> known, std::string const& path)
{
    for (auto it = j.begin(); it != j.end(); ++it) {
        bool found = false;
        for (auto name : known)
            if (it.key() == name) {
                found = true;
                break;
            }
        if (!found)
            throw DecodeError((path.empty() ? std::string("message") : path) + ": unknown field \"" + it.key() + "\"");
    }
}

void decode(Json const& j, std::string& value, std::string const& path)
{
    if (!j.is_string())
        fail(path, "a string");
    value = j.get_ref<std::string const&>();
}

void decode(Json const& j, bool& value, std::string const& path)
{
    if (!j.is_boolean())
        fail(path, "true or false");
    value = j.get<bool>();
}

namespace {
template <class T>
T integer(Json const& j, std::string const& path, char const* expected)
{
    if (j.is_number_unsigned()) {
        const auto v = j.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            fail(path, expected);
        return static_cast<T>(v);
    }
    if (j.is_number_integer()) {
        const auto v = j.get<std::int64_t>();
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
            fail(path, expected);
        return static_cast<T>(v);
    }
    fail(path, expected);
}
} // namespace

void decode(Json const& j, std::uint8_t& value, std::string const& path)
{
    value = integer<std::uint8_t>(j, path, "an integer from 0 to 255");
}

void decode(Json const& j, std::int32_t& value, std::string const& path)
{
    value = integer<std::int32_t>(j, path, "a 32-bit integer");
}

void decode(Json const& j, std::uint32_t& value, std::string const& path)
{
    value = integer<std::uint32_t>(j, path, "an integer from 0 to 4294967295");
}

void decode(Json const& j, std::uint64_t& value, std::string const& path)
{
    value = integer<std::uint64_t>(j, path, "an unsigned integer");
}

void decode(Json const& j, std::vector<std::string>& value, std::string const& path)
{
    expectArray(j, path);
    value.clear();
    value.reserve(j.size());
    std::size_t i = 0;
    for (auto const& e : j) {
        if (!e.is_string())
            fail(path + "[" + std::to_string(i) + "]", "a string");
        value.push_back(e.get_ref<std::string const&>());
        ++i;
    }
}

void decode(Json const& j, std::vector<std::uint8_t>& value, std::string const& path)
{
    expectArray(j, path);
    value.clear();
    value.reserve(j.size());
    std::size_t i = 0;
    for (auto const& e : j) {
        std::uint8_t b;
        decode(e, b, path + "[" + std::to_string(i++) + "]");
        value.push_back(b);
    }
}

} // namespace json
} // namespace detail
} // namespace mave
