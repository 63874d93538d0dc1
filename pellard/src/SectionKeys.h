#pragma once

// The keys of route and rule sections: one row per key, saying how its value is read and
// checked and which field of the record it sets. Reading a line, merging a section given
// again and the reload memo's outcome of a block all follow from the rows.
#include "pellard/Config.h"

#include <cstdint>
#include <string>
#include <vector>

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
    // The key's code as a bit of the fields a section's lines set.
    uint32_t bit;
    Reads reads;
    // The field: a text (address and text keys) or a number (number and mark keys).
    std::string Record::*text;
    uint32_t (*number)(const Record&);
    void (*setNumber)(Record&, uint32_t);
    // The number field itself when it is 32 bits wide: set without a call where a reload
    // makes thousands of records (pellard_reload_bench: a reload within 0.05 of a start).
    uint32_t Record::*word;

    void copy(Record& to, const Record& from) const
    {
        if (text != nullptr)
            to.*text = from.*text;
        else
            setNumber(to, number(from));
    }
};

// The rows in the order of their codes (ConfigStringValue, RuleConfigStringValue); the
// common section's key is none of a route's.
const std::vector<Key<RouteConfig>>& keysOf(const RouteConfig&);
const std::vector<Key<RuleConfig>>& keysOf(const RuleConfig&);

// Sets the field of the line's key; `fields` gets the key's bit as the rows say. 1 takes
// the line, 0 refuses it (logged).
int routeLine(RouteConfig& route, const char* section, const char* name, const char* value, uint32_t& fields);
int ruleLine(RuleConfig& rule, const char* section, const char* name, const char* value, uint32_t& fields);

// The fields of `from` whose bits are in `fields`, over `to`.
template <typename Record>
void mergeFields(Record& to, const Record& from, uint32_t fields)
{
    for (const Key<Record>& key : keysOf(to))
        if ((fields & key.bit) != 0)
            key.copy(to, from);
}

// Logs the refusal of a value of a route or rule section: `word` is "route" or "rule".
void refuseValue(const char* word, const char* section, const char* name, const char* value);

// The key of the common section: the trigger socket.
bool isTriggerSockKey(const char* name);

} // namespace pellard
