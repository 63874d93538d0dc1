// Reading a message's members by the JSON grammar alone: it takes and refuses what the JSON
// library takes and refuses, but for the values the library cannot hold, which it takes as
// their text.
#include "mave/detail/Json.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

namespace json = mave::detail::json;
using json::Json;

using Members = std::vector<std::pair<std::string, std::string>>;

// Random JSON text, spaced at random, with every kind of value and escape.
class Generator {
public:
    // Each seed drives its own engine, so a seed yields the same text on every run; the test puts
    // the seed in its trace so that a failing case can be replayed.
    explicit Generator(unsigned seed) : random_(seed) {}

    // From depth 5 on, only numbers, strings and literals are picked, so containers nest at most
    // five deep. That stays well under the 32-level limit, which only the table test reaches.
    std::string value(int depth)
    {
        // pick(5) gives 0 to 4, where 3 and 4 are containers; pick(3) gives only the three scalar
        // cases.
        switch (pick(depth < 5 ? 5 : 3)) {
        case 0:
            return number();
        case 1:
            return string();
        case 2:
            return std::vector<const char*>{"true", "false", "null"}[pick(3)];
        case 3:
            return container('[', ']', depth);
        default:
            return container('{', '}', depth);
        }
    }

    // One or two bytes deleted, or pieces inserted or written over bytes: pieces of the
    // grammar, and byte sequences that are UTF-8 or nearly (overlong, a surrogate, past
    // U+10FFFF, cut short).
    std::string mutate(std::string text)
    {
        // Single bytes that can open, close or break a token, plus two control bytes that may not
        // appear raw inside a string.
        static const std::string grammar = "{}[]\",: \t-+.eE019tfnul\\/x\x01\x7f";
        static const char* const utf8[] = {"\xc3\xa9",
                                           "\xc3",
                                           "\xc0\xaf",
                                           "\xe2\x82\xac",
                                           "\xe2\x82",
                                           "\xe0\x80\xaf",
                                           "\xed\x9f\xbf",
                                           "\xed\xa0\x80",
                                           "\xef\xbf\xbf",
                                           "\xf0\x8f\xbf\xbf",
                                           "\xf0\x90\x80\x80",
                                           "\xf4\x8f\xbf\xbf",
                                           "\xf4\x90\x80\x80",
                                           "\xf5\x80\x80\x80",
                                           "\xff"};
        // pick needs n of at least 1, because uniform_int_distribution(0, -1) has no valid range;
        // an emptied text therefore ends the edits early.
        for (int edits = 1 + pick(2); edits > 0 && !text.empty(); --edits) {
            // The offset is always that of an existing byte, so an erase or replace removes
            // exactly one byte, and an insert never lands after the last byte.
            const std::size_t at = pick(static_cast<int>(text.size()));
            // Two pieces in three are one grammar byte and one in three is a whole UTF-8-like
            // sequence.
            const std::string piece = pick(3) != 0 ? std::string(1, grammar[pick(static_cast<int>(grammar.size()))])
                                                   : utf8[pick(static_cast<int>(std::size(utf8)))];
            // A replace may swap one byte for a piece of up to four, so the text can grow even
            // without an insert.
            switch (pick(3)) {
            case 0:
                text.erase(at, 1);
                break;
            case 1:
                text.insert(at, piece);
                break;
            default:
                text.replace(at, 1, piece);
                break;
            }
        }
        return text;
    }

    // Uniform over 0 to n-1; n must be at least 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

private:
    // Three of the six choices are empty, so most places get no space at all. The others use all
    // four JSON space bytes.
    std::string space() { return std::vector<const char*>{"", "", "", " ", "\n\t", "\r "}[pick(6)]; }

    // Only well-formed numbers come out: an optional minus, then "0" or 1 to 99999 with no leading
    // zero, an optional fraction and an optional exponent of 0 to 19. For example, "-0.7E+19".
    std::string number()
    {
        std::string n = pick(3) == 0 ? "-" : "";
        n += pick(4) == 0 ? "0" : std::to_string(1 + pick(99999));
        if (pick(3) == 0)
            n += "." + std::to_string(pick(1000));
        if (pick(3) == 0)
            n += std::string(pick(2) ? "e" : "E") + std::vector<const char*>{"", "+", "-"}[pick(3)] +
                 std::to_string(pick(20));
        return n;
    }

    // Zero to four pieces between quotes, each a valid escape or valid UTF-8, including surrogate
    // pairs written as escapes, so the unmutated strings are always JSON.
    std::string string()
    {
        static const std::vector<const char*> pieces = {"a",
                                                        "Z",
                                                        " ",
                                                        "\\\"",
                                                        "\\\\",
                                                        "\\/",
                                                        "\\b",
                                                        "\\f",
                                                        "\\n",
                                                        "\\r",
                                                        "\\t",
                                                        "\\u0041",
                                                        "\\u00e9",
                                                        "\\u0000",
                                                        "\\ud83d\\ude00",
                                                        "\\uD800\\uDC00",
                                                        "\xc3\xa9",
                                                        "\xe2\x82\xac",
                                                        "\xf0\x9f\x98\x80",
                                                        "op",
                                                        "token"};
        std::string s = "\"";
        for (int n = pick(5); n > 0; --n)
            s += pieces[pick(static_cast<int>(pieces.size()))];
        return s + "\"";
    }

    std::string container(char open, char close, int depth)
    {
        std::string c(1, open);
        c += space();
        // Zero to three entries; with none, the result is "{" or "[", an optional space, and the
        // closing bracket.
        for (int n = pick(4), i = 0; i < n; ++i) {
            if (i > 0)
                c += "," + space();
            if (open == '{')
                c += (pick(3) == 0 ? std::string("\"op\"") : string()) + space() + ":" + space();
            c += value(depth + 1) + space();
        }
        return c + close;
    }

    // One engine serves every pick, so the order of the picks shapes each seed's text, and
    // reordering them changes every case.
    std::mt19937 random_;
};

// unreadable marks texts on which the library gives no verdict to compare with; the test skips
// them.
enum class Verdict { taken, refused, unreadable };

// What the library makes of the text: a message is an object.
Verdict reference(std::string const& text, Json& value)
{
    try {
        value = Json::parse(text);
        // A top-level value that parses but is not an object is a refusal, because a message must
        // be an object.
        return value.is_object() ? Verdict::taken : Verdict::refused;
    } catch (Json::out_of_range const& e) {
        // A number past every range: the grammar after it was never read.
        if (e.id == 406)
            return Verdict::unreadable;
    } catch (Json::parse_error const& e) {
        if (std::string(e.what()).find("surrogate") != std::string::npos)
            return Verdict::unreadable;
    }
    // Any other out_of_range or parse_error counts as a refusal; exceptions of other types
    // propagate and fail the test.
    return Verdict::refused;
}

TEST(JsonMembers, TakeAndRefuseWhatTheLibraryDoesAndGiveEachMemberAsWritten)
{
    std::size_t taken = 0, refused = 0;
    for (unsigned seed = 1; seed <= 20000; ++seed) {
        Generator generate(seed);
        std::string text = generate.value(0);
        // value() never returns an empty text, so text[0] is always readable. Non-objects are
        // wrapped three times in four, and the rest stay bare to reach the "not an object"
        // refusal.
        if (text[0] != '{' && generate.pick(4) != 0)
            text = "{\"v\":" + text + "}";
        if (generate.pick(2) == 0)
            text = generate.mutate(text);
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + text);

        Json value;
        const Verdict expected = reference(text, value);
        // Skipped cases count on neither side.
        if (expected == Verdict::unreadable)
            continue;
        Members members;
        bool took = true;
        try {
            // Pairs come back in written order, with repeated names kept (see the table test).
            members = json::memberTexts(text);
        } catch (json::DecodeError const&) {
            took = false;
        }
        // Both sides must agree on whether the text is a message.
        ASSERT_EQ(took, expected == Verdict::taken);
        if (!took) {
            ++refused;
            continue;
        }
        ++taken;
        // The library keeps the last member of a name.
        std::map<std::string, std::string> last;
        // Assigning into the map keeps only the last value of each name, which matches the
        // library. The names are the decoded ones, since cases with surrogate names were skipped
        // as unreadable.
        for (auto const& m : members)
            last[m.first] = m.second;
        // Equal sizes, together with contains() below, show that the same set of distinct names
        // was found.
        ASSERT_EQ(last.size(), value.size());
        for (auto const& m : last) {
            ASSERT_TRUE(value.contains(m.first)) << m.first;
            // Parsing the value text must give the library's own value for that name, so the text
            // spans exactly one whole value.
            EXPECT_EQ(Json::parse(m.second), value.at(m.first)) << m.first;
            // The value's text alone, without the spaces around it.
            EXPECT_FALSE(std::isspace(static_cast<unsigned char>(m.second.front())));
            EXPECT_FALSE(std::isspace(static_cast<unsigned char>(m.second.back())));
        }
    }
    // Both sides of the grammar were reached.
    EXPECT_GT(taken, 5000u);
    // With 20000 seeds, each side must exceed a quarter of all cases, so neither mutation nor
    // wrapping drives the cases almost all one way.
    EXPECT_GT(refused, 5000u);
}

TEST(JsonMembers, ValuesTheLibraryCannotHoldAreTakenAsTheirText)
{
    // 31 brackets inside the message's object make 32 levels, the most taken. The 32 brackets in
    // the refusals make 33 and are refused as "nested deeper than 32 levels".
    const std::string deep31 = std::string(31, '[') + std::string(31, ']');
    const struct {
        const char* what;
        std::string text;
        Members members;
    } cases[] = {
        {"a number past every range", R"({"token":1e400})", {{"token", "1e400"}}},
        {"written long", R"({"a":-1E+999, "b" : 1e-400 })", {{"a", "-1E+999"}, {"b", "1e-400"}}},
        {"half of a surrogate pair", R"({"t":"\ud800"})", {{"t", R"("\ud800")"}}},
        {"the other half, then text", R"({"t":"\udc00x\u0041"})", {{"t", R"("\udc00x\u0041")"}}},
        {"in a name: kept as written", R"({"\ud800":1,"\u006fp":2})", {{R"("\ud800")", "1"}, {"op", "2"}}},
        {"nested in an object", R"({"t":{"\udfff":[1e999]}})", {{"t", R"({"\udfff":[1e999]})"}}},
        {"as deep as may be", "{\"t\":" + deep31 + "}", {{"t", deep31}}},
        {"NUL bytes after the text", std::string(R"({"t":1})") + std::string(2, '\0'), {{"t", "1"}}},
        {"a byte order mark first", "\xEF\xBB\xBF{\"t\":[]}", {{"t", "[]"}}},
        {"two of one name, in order", R"({"t":1,"t":2})", {{"t", "1"}, {"t", "2"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The exact pairs are compared, in order.
        EXPECT_EQ(json::memberTexts(c.text), c.members);
    }

    const struct {
        const char* what;
        std::string text;
        const char* error;
    } refusals[] = {
        {"not an object", "[1e400]", "message: expected an object"},
        {"nested too deep", "{\"t\":" + std::string(32, '[') + std::string(32, ']') + "}",
         "message: nested deeper than 32 levels"},
        {"text after a NUL", std::string("{}\0x", 4), "message: text after a NUL byte"},
        {"a short \\u escape", R"({"t":"\ud80"})", "not JSON: no hex digit in a \\u escape at byte 11"},
        {"a surrogate written in UTF-8", "{\"t\":\"\xed\xa0\x80\"}", "not JSON: a byte that is not UTF-8 at byte 6"},
        {"a cut character", "{\"t\":\"\xc3\"}", "not JSON: a byte that is not UTF-8 at byte 6"},
        {"nothing", "", "not JSON: no value at byte 0"},
    };
    // Each text must throw DecodeError with exactly this message; a normal return is a failure,
    // and any other exception type escapes and fails the test.
    for (auto const& r : refusals) {
        SCOPED_TRACE(r.what);
        try {
            json::memberTexts(r.text);
            ADD_FAILURE() << "taken";
        } catch (json::DecodeError const& e) {
            EXPECT_STREQ(e.what(), r.error);
        }
    }
}

} // namespace
