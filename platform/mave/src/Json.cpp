/*
 * Turns message text into Json values and Json values into typed fields, reporting each failure as
 * DecodeError with a path, or "message" when the path is empty. parse() trims the text, bounds its
 * nesting with a quick bracket scan, and leaves the parsing to the JSON library. memberTexts()
 * instead runs Grammar, which checks the text byte by byte without building values and records
 * where each member of the outermost object starts and ends. The scalar decode overloads check
 * type and range before storing, so a refused value leaves the field unchanged.
 */
#include "mave/detail/Json.h"

#include <cctype>
#include <cstring>
#include <limits>

namespace mave {
namespace detail {
namespace json {

void fail(std::string const& path, char const* expected)
{
    // An empty path names the whole message.
    throw DecodeError((path.empty() ? std::string("message") : path) + ": expected " + expected);
}

namespace {

// Where the JSON text ends: at the first NUL, when only NULs follow it.
std::size_t textLength(std::string const& text)
{
    // Trailing NULs are cut off, so "{}" followed by two NULs reads as "{}"; a NUL with any other
    // byte after it is refused.
    const auto nul = text.find('\0');
    if (nul == std::string::npos)
        return text.size();
    if (text.find_first_not_of('\0', nul) != std::string::npos)
        throw DecodeError("message: text after a NUL byte");
    return nul;
}

// JSON text read by its grammar alone: numbers of any size and strings holding half of a
// surrogate pair pass as the text they are, since no value is read. Nesting is bounded as
// parse() bounds it, so the recursion is too.
class Grammar {
public:
    struct Member {
        std::size_t name, nameEnd, value, valueEnd;
    };

    Grammar(std::string const& text, std::size_t length) : text_(text), length_(length) {}

    // Checks that the text is one JSON value (a byte order mark may lead it, as the
    // library takes it); where it starts.
    std::size_t whole()
    {
        std::size_t at = 0;
        // A leading byte order mark is skipped, not counted as text.
        if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0 && length_ >= 3)
            at = 3;
        at = space(at);
        const std::size_t start = at;
        // Only whitespace may follow the value, up to length_.
        at = space(value(at, 0));
        if (at != length_)
            refuse(at, "text after the value");
        return start;
    }

    // The members of the outermost object, as whole() found them.
    std::vector<Member> const& members() const { return members_; }

private:
    [[noreturn]] void refuse(std::size_t at, char const* what) const
    {
        throw DecodeError(std::string("not JSON: ") + what + " at byte " + std::to_string(at));
    }

    // Past length_ this reads 0, which no check below accepts, so short text fails on its grammar
    // instead of being read out of range.
    unsigned char byte(std::size_t at) const { return at < length_ ? static_cast<unsigned char>(text_[at]) : 0; }

    std::size_t space(std::size_t at) const
    {
        while (at < length_ && (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\n' || text_[at] == '\r'))
            ++at;
        return at;
    }

    std::size_t value(std::size_t at, int depth)
    {
        switch (byte(at)) {
        case '{':
        case '[':
            // Each container adds a level, so the outermost object is depth 1.
            return container(at, depth + 1);
        case '"':
            return string(at);
        case 't':
            return word(at, "true");
        case 'f':
            return word(at, "false");
        case 'n':
            return word(at, "null");
        // Anything else must be a number, and its first byte decides.
        default:
            return number(at);
        }
    }

    std::size_t container(std::size_t at, int depth)
    {
        if (depth > maxDepth)
            throw DecodeError("message: nested deeper than " + std::to_string(maxDepth) + " levels");
        const bool object = text_[at] == '{';
        const char close = object ? '}' : ']';
        at = space(at + 1);
        // An empty container, such as "{}" or "[ ]".
        if (byte(at) == close)
            return at + 1;
        for (;;) {
            Member member{};
            if (object) {
                if (byte(at) != '"')
                    refuse(at, "no member name");
                member.name = at;
                member.nameEnd = at = string(at);
                at = space(at);
                if (byte(at) != ':')
                    refuse(at, "no ':' after a member name");
                at = space(at + 1);
            }
            member.value = at;
            member.valueEnd = at = value(at, depth);
            // Only members of the outermost object are kept; nested ones are just checked.
            if (object && depth == 1)
                members_.push_back(member);
            at = space(at);
            if (byte(at) == close)
                return at + 1;
            if (byte(at) != ',')
                refuse(at, object ? "no ',' or '}'" : "no ',' or ']'");
            at = space(at + 1);
        }
    }

    std::size_t word(std::size_t at, char const* word) const
    {
        const std::size_t n = std::strlen(word);
        // The whole word must match, so "nul" or "tru" is refused.
        if (at + n > length_ || text_.compare(at, n, word) != 0)
            refuse(at, "no value");
        return at + n;
    }

    std::size_t digits(std::size_t at) const
    {
        if (!std::isdigit(byte(at)))
            refuse(at, "no digit");
        while (std::isdigit(byte(at)))
            ++at;
        return at;
    }

    std::size_t number(std::size_t at) const
    {
        if (byte(at) == '-')
            ++at;
        // A leading 0 takes no more digits, so "01" is refused at the 1.
        if (byte(at) == '0')
            ++at;
        else if (byte(at) >= '1' && byte(at) <= '9')
            at = digits(at);
        else
            refuse(at, "no value");
        if (byte(at) == '.')
            at = digits(at + 1);
        if (byte(at) == 'e' || byte(at) == 'E') {
            ++at;
            if (byte(at) == '+' || byte(at) == '-')
                ++at;
            at = digits(at);
        }
        return at;
    }

    std::size_t string(std::size_t at) const
    {
        for (++at;;) {
            const unsigned char c = byte(at);
            // Checked before the byte itself, since byte() gives 0 past the end, which would read
            // as a control character.
            if (at >= length_)
                refuse(at, "an unended string");
            if (c == '"')
                return at + 1;
            if (c < 0x20)
                refuse(at, "a control character in a string");
            if (c == '\\') {
                const unsigned char e = byte(at + 1);
                if (e == 'u') {
                    for (std::size_t i = at + 2; i < at + 6; ++i)
                        if (!std::isxdigit(byte(i)))
                            refuse(i, "no hex digit in a \\u escape");
                    at += 6;
                } else if (e != 0 && std::strchr("\"\\/bfnrt", e)) {
                    at += 2;
                } else {
                    refuse(at, "an unknown escape");
                }
            } else {
                at = character(at);
            }
        }
    }

    // Past the UTF-8 character at `at`: the well-formed byte sequences of Unicode (no
    // overlong form, no surrogate, nothing past U+10FFFF).
    std::size_t character(std::size_t at) const
    {
        const unsigned char c = byte(at);
        if (c < 0x80)
            return at + 1;
        std::size_t n;
        unsigned char low = 0x80, high = 0xBF;
        // C0 and C1 could only start overlong forms, so two-byte leads begin at C2.
        if (c >= 0xC2 && c <= 0xDF)
            n = 1;
        else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            // After E0 the next byte must be A0-BF (no overlong form), and after ED it must be
            // 80-9F (no surrogate).
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            // After F0 the next byte must be 90-BF, and after F4 it must be 80-8F (nothing past
            // U+10FFFF); F5 and above are refused.
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            refuse(at, "a byte that is not UTF-8");
        }
        for (std::size_t i = 1; i <= n; ++i) {
            const unsigned char next = byte(at + i);
            if (at + i >= length_ || next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
                refuse(at, "a byte that is not UTF-8");
        }
        // é is C3 A9: n is 1, so the character ends two bytes on.
        return at + n + 1;
    }

    std::string const& text_;
    const std::size_t length_;
    std::vector<Member> members_;
};

} // namespace

std::vector<std::pair<std::string, std::string>> memberTexts(std::string const& text)
{
    Grammar grammar(text, textLength(text));
    // whole() gives where the value starts, past any mark and whitespace, so its first byte shows
    // whether it is an object.
    if (text[grammar.whole()] != '{')
        fail("", "an object");
    std::vector<std::pair<std::string, std::string>> members;
    for (auto const& m : grammar.members()) {
        // The name's text includes its quotes, so it parses as a JSON string.
        std::string name = text.substr(m.name, m.nameEnd - m.name);
        try {
            // A name may be written with escapes: as JSON reads it.
            name = Json::parse(name).get<std::string>();
        } catch (Json::exception const&) {
            // Half of a surrogate pair: no name a reader knows; kept as written.
        }
        // Values are kept as raw text; duplicate names each appear, in text order.
        members.emplace_back(std::move(name), text.substr(m.value, m.valueEnd - m.value));
    }
    return members;
}

Json parse(std::string const& text)
{
    const std::size_t length = textLength(text);
    int depth = 0;
    bool inString = false, escaped = false;
    // Counts brackets outside strings only; the escape flag keeps an escaped quote from ending a
    // string.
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
            // Refused before the library parses, so the library's recursion stays bounded.
            if (++depth > maxDepth)
                throw DecodeError("message: nested deeper than " + std::to_string(maxDepth) + " levels");
        } else if (c == ']' || c == '}')
            --depth;
    }
    try {
        // Only the first length bytes are parsed, without the trailing NULs.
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
    // Every key must be in known; the first key that is not is named in the error.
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
    // Assigned only after the type check, so a refused value leaves the field as it was.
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
    // Values the library stores as unsigned need only the upper bound, so 256 fails for uint8_t.
    if (j.is_number_unsigned()) {
        const auto v = j.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            fail(path, expected);
        return static_cast<T>(v);
    }
    if (j.is_number_integer()) {
        const auto v = j.get<std::int64_t>();
        // -1 is below 0 for the unsigned targets, and -2147483649 is below the int32 minimum; the
        // v > 0 test keeps a negative away from the unsigned upper check.
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
            fail(path, expected);
        return static_cast<T>(v);
    }
    // Floats, strings and every other kind are refused, so 1.0 fails even though it is whole.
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
    // Cleared first, so a failure partway leaves only the elements before the bad one.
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
        // Each element gets its own path, such as "bytes[3]".
        decode(e, b, path + "[" + std::to_string(i++) + "]");
        value.push_back(b);
    }
}

} // namespace json
} // namespace detail
} // namespace mave
