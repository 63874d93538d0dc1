#include "SectionKeys.h"

#include "Address.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <syslog.h>
#include <utility>
#include <vector>

namespace pellard {
namespace {

// The code of a key as the table has it; false for a key the table does not hold. The
// table's names are sorted once by first letter, so a line costs a compare or two rather
// than a string built and a tree walked for each line of a large file (pellard_start_bench:
// start against BIRD's).
template <typename Code>
bool keyCode(const std::map<std::string, Code>& table, const char* name, Code& code)
{
    struct Index {
        std::vector<std::pair<const char*, Code>> byFirst[256];
        explicit Index(const std::map<std::string, Code>& t)
        {
            for (const auto& entry : t)
                byFirst[static_cast<unsigned char>(entry.first[0])].emplace_back(entry.first.c_str(), entry.second);
        }
    };
    // The tables are built before main and never change (one Index per table).
    static const Index index(table);
    for (const auto& [text, value] : index.byFirst[static_cast<unsigned char>(name[0])]) {
        if (std::strcmp(text, name) == 0) {
            code = value;
            return true;
        }
    }
    return false;
}

// An address key's own value must at least be an address of the family its text names.
bool takesAddress(const char* value)
{
    return *value == '\0' || isAddress(value, std::strchr(value, '.') != nullptr ? AF_INET : AF_INET6);
}

// How a section kind tells of its lines.
struct Kind {
    const char* word; // in "Parsing failed for <word> ..."
    int unknownPriority;
};

template <typename Record, typename Code>
int sectionLine(const std::map<std::string, Code>& names, const Kind& kind, Record& record, const char* section,
                const char* name, const char* value, uint32_t& fields)
{
    const auto& keys = keysOf<Record>();
    Code code;
    if (!keyCode(names, name, code) || static_cast<size_t>(code) >= std::size(keys)) {
        syslog(kind.unknownPriority, "Unable to parse unknown parameter[%s]", name);
        return 0;
    }
    const Key<Record>& key = keys[static_cast<size_t>(code)];
    const auto refuse = [&] {
        refuseValue(kind.word, section, name, value);
        return 0;
    };
    if (key.reads != Reads::mark)
        fields |= key.bit();
    switch (key.reads) {
    case Reads::address:
        if (!takesAddress(value))
            return refuse();
        record.*key.text = value;
        return 1;
    case Reads::text:
        record.*key.text = value;
        return 1;
    case Reads::number:
        key.setNumber(record, static_cast<uint32_t>(std::strtoul(value, nullptr, 0)));
        return 1;
    case Reads::mark: {
        const auto mark = static_cast<int32_t>(static_cast<uint32_t>(std::strtoul(value, nullptr, 0)));
        if (mark == 0)
            return 1;
        if (mark < 1 || mark > 99)
            return refuse();
        key.setNumber(record, static_cast<uint32_t>(mark));
        fields |= key.bit();
        return 1;
    }
    }
    return 0;
}

} // namespace

int routeLine(RouteConfig& route, const char* section, const char* name, const char* value, uint32_t& fields)
{
    return sectionLine(initConfigStringMap(), Kind{"route", LOG_INFO}, route, section, name, value, fields);
}

int ruleLine(RuleConfig& rule, const char* section, const char* name, const char* value, uint32_t& fields)
{
    return sectionLine(initRuleConfigStringMap(), Kind{"rule", LOG_WARNING}, rule, section, name, value, fields);
}

void refuseValue(const char* word, const char* section, const char* name, const char* value)
{
    syslog(LOG_WARNING, "Parsing failed for %s '%s' [%s, %s]", word, section, name, value);
}

bool isTriggerSockKey(const char* name)
{
    ConfigStringValue key;
    return keyCode(initConfigStringMap(), name, key) && key == ConfigStringValue::triggerSock;
}

} // namespace pellard

namespace {

template <typename Code, typename Record, size_t N>
std::map<std::string, Code> codesOf(const pellard::Key<Record> (&rows)[N])
{
    std::map<std::string, Code> table;
    for (const pellard::Key<Record>& key : rows)
        table.emplace(key.name, static_cast<Code>(key.code));
    return table;
}

} // namespace

const std::map<std::string, ConfigStringValue>& initConfigStringMap()
{
    static const std::map<std::string, ConfigStringValue> table = [] {
        auto codes = codesOf<ConfigStringValue>(pellard::routeKeys);
        codes.emplace(pellard::triggerSockKey, ConfigStringValue::triggerSock);
        return codes;
    }();
    return table;
}

const std::map<std::string, RuleConfigStringValue>& initRuleConfigStringMap()
{
    static const std::map<std::string, RuleConfigStringValue> table = codesOf<RuleConfigStringValue>(pellard::ruleKeys);
    return table;
}

namespace {
// Both tables exist before main runs, so no thread ever builds them.
const bool tablesBuilt = (initConfigStringMap(), initRuleConfigStringMap(), true);
} // namespace
