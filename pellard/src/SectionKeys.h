#pragma once

// The keys of route and rule sections: one row per key, with its name, how its value is
// read and checked, and the field of the record it sets. The key tables, reading a line,
// merging a section given again and the reload memo's outcome of a block all follow from
// the rows.
#include "pellard/Config.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <type_traits>

namespace pellard {

// How a key's value is read.
enum class Reads : uint8_t {
    address, // an address of the family its text names, or nothing
    number,  // strtoul(value, 0, 0), cut to the field
    text,    // as it stands
    mark,    // a firewall mark: 0 sets nothing, 1 to 99 is taken, anything else refused
};

template <typename Record>
struct Key {
    const char* name;
    // The key's code (ConfigStringValue, RuleConfigStringValue): the place of its row,
    // and its bit among the fields a section's lines set.
    unsigned code;
    Reads reads;
    // The field: a text (address and text keys)...
    std::string Record::*text;
    // ...or a number (number and mark keys).
    uint32_t (*number)(const Record&);
    void (*setNumber)(Record&, uint32_t);
    // The number field itself when it is 32 bits wide: set without a call where a reload
    // makes thousands of records (pellard_reload_bench: a reload within 0.05 of a start).
    uint32_t Record::*word;

    constexpr uint32_t bit() const { return 1u << code; }

    void copy(Record& to, const Record& from) const
    {
        if (text != nullptr)
            to.*text = from.*text;
        else
            setNumber(to, number(from));
    }
};

namespace keyrow {

template <typename Record, typename Code>
constexpr Key<Record> text(const char* name, Code code, Reads reads, std::string Record::*field)
{
    return {name, static_cast<unsigned>(code), reads, field, nullptr, nullptr, nullptr};
}

template <typename Field>
struct NumberField;
template <typename R, typename N>
struct NumberField<N R::*> {
    using Record = R;
    using Number = N;
};

template <auto field>
struct Access {
    using Record = typename NumberField<decltype(field)>::Record;
    using Number = typename NumberField<decltype(field)>::Number;
    static uint32_t get(const Record& r) { return static_cast<uint32_t>(r.*field); }
    static void set(Record& r, uint32_t v) { r.*field = static_cast<Number>(v); }
};

template <auto field, typename Code>
constexpr Key<typename Access<field>::Record> number(const char* name, Code code, Reads reads)
{
    using A = Access<field>;
    uint32_t A::Record::*word = nullptr;
    if constexpr (std::is_same_v<typename A::Number, uint32_t>)
        word = field;
    return {name, static_cast<unsigned>(code), reads, nullptr, &A::get, &A::set, word};
}

} // namespace keyrow

// The rows of a route section's keys, in the order of their codes.
inline constexpr Key<RouteConfig> routeKeys[] = {
    keyrow::text("destination", ConfigStringValue::destination, Reads::address, &RouteConfig::destination),
    keyrow::number<&RouteConfig::prefix>("prefix", ConfigStringValue::prefix, Reads::number),
    keyrow::text("gateway", ConfigStringValue::gateway, Reads::address, &RouteConfig::gateway),
    keyrow::number<&RouteConfig::mtu>("mtu", ConfigStringValue::mtu, Reads::number),
    keyrow::text("prefsource", ConfigStringValue::prefsource, Reads::address, &RouteConfig::prefsource),
    keyrow::number<&RouteConfig::preference>("preference", ConfigStringValue::preference, Reads::number),
    keyrow::number<&RouteConfig::tableId>("tableId", ConfigStringValue::tableId, Reads::number),
    keyrow::text("triggerId", ConfigStringValue::triggerId, Reads::text, &RouteConfig::triggerId),
};

// The common section's one key, which is none of a route's (it sets Config::triggerSock).
inline constexpr const char* triggerSockKey = "triggerSock";

// The rows of a rule section's keys, in the order of their codes.
inline constexpr Key<RuleConfig> ruleKeys[] = {
    keyrow::number<&RuleConfig::order>("order", RuleConfigStringValue::order, Reads::number),
    keyrow::number<&RuleConfig::tableId>("tableId", RuleConfigStringValue::tableId, Reads::number),
    // Matched against addresses and sent to the kernel: a whole address or nothing.
    keyrow::text("source", RuleConfigStringValue::source, Reads::address, &RuleConfig::source),
    keyrow::number<&RuleConfig::prefix>("prefix", RuleConfigStringValue::prefix, Reads::number),
    keyrow::number<&RuleConfig::fwmark>("fwmark", RuleConfigStringValue::fwmark, Reads::mark),
};

template <typename Record, size_t N>
constexpr bool inCodeOrder(const Key<Record> (&rows)[N])
{
    for (size_t i = 0; i < N; ++i)
        if (rows[i].code != i)
            return false;
    return true;
}

// A row looked up by a key's code is the row of that key, and every code of a record's
// field has one.
static_assert(inCodeOrder(routeKeys) && std::size(routeKeys) == static_cast<size_t>(ConfigStringValue::triggerSock),
              "routeKeys: a row for each ConfigStringValue of a route, in the order of their codes");
static_assert(inCodeOrder(ruleKeys) && std::size(ruleKeys) == static_cast<size_t>(RuleConfigStringValue::fwmark) + 1,
              "ruleKeys: a row for each RuleConfigStringValue, in the order of their codes");

template <typename Record>
constexpr const auto& keysOf()
{
    if constexpr (std::is_same_v<Record, RouteConfig>)
        return routeKeys;
    else
        return ruleKeys;
}

// How many of the rows set a text, and how many a number.
template <typename Record, size_t N>
constexpr size_t textKeys(const Key<Record> (&rows)[N])
{
    size_t count = 0;
    for (const Key<Record>& key : rows)
        count += key.text != nullptr ? 1 : 0;
    return count;
}
template <typename Record, size_t N>
constexpr size_t numberKeys(const Key<Record> (&rows)[N])
{
    return N - textKeys(rows);
}

// Sets the field of the line's key; `fields` gets the key's bit as the rows say. 1 takes
// the line, 0 refuses it (logged).
int routeLine(RouteConfig& route, const char* section, const char* name, const char* value, uint32_t& fields);
int ruleLine(RuleConfig& rule, const char* section, const char* name, const char* value, uint32_t& fields);

// The fields of `from` whose bits are in `fields`, over `to`.
template <typename Record>
void mergeFields(Record& to, const Record& from, uint32_t fields)
{
    for (const Key<Record>& key : keysOf<Record>())
        if ((fields & key.bit()) != 0)
            key.copy(to, from);
}

// Logs the refusal of a value of a route or rule section: `word` is "route" or "rule".
void refuseValue(const char* word, const char* section, const char* name, const char* value);

// The key of the common section: the trigger socket.
bool isTriggerSockKey(const char* name);

} // namespace pellard
