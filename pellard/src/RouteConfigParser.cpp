#include "pellard/RouteConfigParser.h"

#include "Address.h"
#include "IniText.h"
#include "pellard/Route.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>
#include <ini.h>
#include <syslog.h>
#include <vector>

namespace {

unsigned long number(const char* value)
{
    return std::strtoul(value, nullptr, 0);
}

void refuseRouteValue(const char* section, const char* name, const std::string& value)
{
    syslog(LOG_WARNING, "Parsing failed for route '%s' [%s, %s]", section, name, value.c_str());
}

void refuseRuleValue(const char* section, const char* name, const std::string& value)
{
    syslog(LOG_WARNING, "Parsing failed for rule '%s' [%s, %s]", section, name, value.c_str());
}

// An address key's own value must at least be an address of the family its text names.
bool takesAddress(const char* value)
{
    return *value == '\0' || pellard::isAddress(value, std::strchr(value, '.') != nullptr ? AF_INET : AF_INET6);
}

// The code of a key as the table has it; false for a key the table does not hold. The
// table's names are sorted once by first letter, so a line costs a compare or two rather
// than a string built and a tree walked for each line of a large file.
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

uint32_t bit(ConfigStringValue key)
{
    return 1u << static_cast<unsigned>(key);
}

uint32_t bit(RuleConfigStringValue key)
{
    return 1u << static_cast<unsigned>(key);
}

// Sets the field of the line's key; `fields` gets the key's bit when a value was stored.
int routeLine(RouteConfig& route, const char* section, const char* name, const char* value, uint32_t& fields)
{
    ConfigStringValue key;
    if (!keyCode(initConfigStringMap(), name, key) || key == ConfigStringValue::triggerSock) {
        syslog(LOG_INFO, "Unable to parse unknown parameter[%s]", name);
        return 0;
    }
    fields |= bit(key);
    switch (key) {
    case ConfigStringValue::destination:
    case ConfigStringValue::gateway:
    case ConfigStringValue::prefsource:
        if (!takesAddress(value)) {
            refuseRouteValue(section, name, value);
            return 0;
        }
        (key == ConfigStringValue::destination ? route.destination
         : key == ConfigStringValue::gateway   ? route.gateway
                                               : route.prefsource) = value;
        return 1;
    case ConfigStringValue::prefix:
        route.prefix = static_cast<uint32_t>(number(value));
        return 1;
    case ConfigStringValue::mtu:
        route.mtu = static_cast<uint32_t>(number(value));
        return 1;
    case ConfigStringValue::preference:
        route.preference = static_cast<uint32_t>(number(value));
        return 1;
    case ConfigStringValue::tableId:
        route.tableId = static_cast<uint32_t>(number(value));
        return 1;
    case ConfigStringValue::triggerId:
        route.triggerId = value;
        return 1;
    case ConfigStringValue::triggerSock:
        break;
    }
    return 0;
}

int ruleLine(RuleConfig& rule, const char* section, const char* name, const char* value, uint32_t& fields)
{
    RuleConfigStringValue key;
    if (!keyCode(initRuleConfigStringMap(), name, key)) {
        syslog(LOG_WARNING, "Unable to parse unknown parameter[%s]", name);
        return 0;
    }
    if (key != RuleConfigStringValue::fwmark)
        fields |= bit(key);
    switch (key) {
    case RuleConfigStringValue::order:
        rule.order = static_cast<uint16_t>(number(value));
        return 1;
    case RuleConfigStringValue::tableId:
        rule.tableId = static_cast<uint8_t>(number(value));
        return 1;
    case RuleConfigStringValue::source:
        // Matched against addresses and sent to the kernel: a whole address or nothing.
        if (!takesAddress(value)) {
            refuseRuleValue(section, name, value);
            return 0;
        }
        rule.source = value;
        return 1;
    case RuleConfigStringValue::prefix:
        rule.prefix = static_cast<uint32_t>(number(value));
        return 1;
    case RuleConfigStringValue::fwmark: {
        const auto mark = static_cast<int32_t>(static_cast<uint32_t>(number(value)));
        if (mark == 0)
            return 1;
        if (mark >= 1 && mark <= 99) {
            rule.fwmark = static_cast<uint32_t>(mark);
            fields |= bit(key);
            return 1;
        }
        refuseRuleValue(section, name, value);
        return 0;
    }
    }
    return 0;
}

// The fields of `from` whose bits are in `fields`, over `to`.
void mergeFields(RouteConfig& to, const RouteConfig& from, uint32_t fields)
{
    using K = ConfigStringValue;
    if (fields & bit(K::destination))
        to.destination = from.destination;
    if (fields & bit(K::prefix))
        to.prefix = from.prefix;
    if (fields & bit(K::gateway))
        to.gateway = from.gateway;
    if (fields & bit(K::mtu))
        to.mtu = from.mtu;
    if (fields & bit(K::prefsource))
        to.prefsource = from.prefsource;
    if (fields & bit(K::preference))
        to.preference = from.preference;
    if (fields & bit(K::tableId))
        to.tableId = from.tableId;
    if (fields & bit(K::triggerId))
        to.triggerId = from.triggerId;
}

void mergeFields(RuleConfig& to, const RuleConfig& from, uint32_t fields)
{
    using K = RuleConfigStringValue;
    if (fields & bit(K::order))
        to.order = from.order;
    if (fields & bit(K::tableId))
        to.tableId = from.tableId;
    if (fields & bit(K::source))
        to.source = from.source;
    if (fields & bit(K::prefix))
        to.prefix = from.prefix;
    if (fields & bit(K::fwmark))
        to.fwmark = from.fwmark;
}

// A run of bytes within a block.
struct Span {
    uint16_t offset = 0;
    uint16_t length = 0;
};

// What the lines of one block did when inih read them (see IniText::blocks): the
// record they filled for a route or rule section, or the trigger socket they set in the
// common section. The same bytes read again do the same, and log nothing when they
// did not the first time, so a block that comes back unchanged in the next reading of
// the file is taken over rather than read again. Kept for every block of the file, so
// held small: the numbers, and each text as the place in the block where the same bytes
// are (pellard_start_bench: peak memory within 2x BIRD's).
struct BlockOutcome {
    // The largest block whose places fit.
    static constexpr size_t blockLimit = UINT16_MAX;
    enum class Kind : uint8_t { nothing, route, rule, socket };
    Kind kind = Kind::nothing;
    uint32_t fields = 0;
    Span section;
    // A route's destination, gateway, preferred source and trigger; a rule's source; the
    // trigger socket.
    Span texts[4];
    // A route's prefix, MTU, preference and table; a rule's order, table, prefix and mark.
    uint32_t numbers[4] = {};
};

// The place of `text` in the block; false when the block does not hold it.
bool spanOf(std::string_view block, const std::string& text, Span& span)
{
    const size_t at = block.find(text);
    if (at == std::string_view::npos || at + text.size() > BlockOutcome::blockLimit)
        return false;
    span = {static_cast<uint16_t>(at), static_cast<uint16_t>(text.size())};
    return true;
}

std::string_view textOf(std::string_view block, Span span)
{
    return block.substr(span.offset, span.length);
}

// The sort key of a section name: its first 16 bytes as two integers, and its entry.
struct NameKey {
    uint64_t head[2];
    size_t index;
};

// Sections as they come in the file, each with the fields its lines set, each record
// made in the node it takes in the configuration's map. A section that comes back later
// in the file comes back as a second entry, merged into the first at the end. Put into
// the map in name order at the end: one insertion per section in file order would cost
// a walk of the growing tree each.
template <typename Record>
struct Staged {
    using Node = typename std::map<std::string, Record>::node_type;
    struct Entry {
        Node node;
        uint32_t fields;
    };
    explicit Staged(std::vector<Entry>& entries) : entries(entries) { entries.clear(); }

    std::vector<Entry>& entries;
    // Where nodes are made: each leaves it at once.
    std::map<std::string, Record> made;
    // Sections the file may hold (header lines): room is made for them at the first one,
    // so that the list is not copied again and again as it grows.
    size_t expected = 0;

    Record& add(std::string_view name)
    {
        if (entries.empty() && expected != 0)
            entries.reserve(expected);
        entries.push_back({made.extract(made.try_emplace(std::string(name)).first), 0});
        return entries.back().node.mapped();
    }

    // `order`: the entries in name order, by index, as the last reading had them; it is
    // taken when it still holds (a reload that changes few sections sorts none,
    // pellard_reload_bench), else sorted again with `keys` as room.
    void into(std::map<std::string, Record>& map, std::vector<uint32_t>& order, std::vector<NameKey>& keys)
    {
        if (!strictlyInOrder(order)) {
            sortByName(keys);
            order.resize(keys.size());
            for (size_t i = 0; i < keys.size(); ++i)
                order[i] = static_cast<uint32_t>(keys[i].index);
        }
        for (size_t i = 0; i < order.size();) {
            Entry& first = entries[order[i]];
            const auto inserted = map.insert(map.end(), std::move(first.node));
            size_t j = i + 1;
            for (; j < order.size() && entries[order[j]].node.key() == inserted->first; ++j)
                mergeFields(inserted->second, entries[order[j]].node.mapped(), entries[order[j]].fields);
            i = j;
        }
    }

    // Does `order` name every entry once, their names strictly ascending?
    bool strictlyInOrder(const std::vector<uint32_t>& order) const
    {
        if (order.size() != entries.size())
            return false;
        for (size_t i = 0; i < order.size(); ++i) {
            if (order[i] >= entries.size())
                return false;
            if (i > 0 && !(entries[order[i - 1]].node.key() < entries[order[i]].node.key()))
                return false;
        }
        return true;
    }

    // The entries in byte-wise order of their names, repeated names in file order. Most
    // names differ in their first 16 bytes, compared as two integers.
    void sortByName(std::vector<NameKey>& keys) const
    {
        keys.resize(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            const std::string& name = entries[i].node.key();
            uint64_t head[2] = {};
            std::memcpy(head, name.data(), std::min<size_t>(16, name.size()));
            // Big-endian: the integers order as the bytes do.
            keys[i].head[0] = be64toh(head[0]);
            keys[i].head[1] = be64toh(head[1]);
            keys[i].index = i;
        }
        std::stable_sort(keys.begin(), keys.end(), [&](const NameKey& x, const NameKey& y) {
            if (x.head[0] != y.head[0])
                return x.head[0] < y.head[0];
            if (x.head[1] != y.head[1])
                return x.head[1] < y.head[1];
            // Names hold no NUL, so equal heads with a name shorter than 16 bytes are
            // equal names; longer ones are told apart by their tails. Equal names keep
            // their file order (the sort is stable).
            const std::string& a = entries[x.index].node.key();
            const std::string& b = entries[y.index].node.key();
            if (a.size() > 16 || b.size() > 16) {
                const int tail = a.compare(std::min<size_t>(16, a.size()), std::string::npos, b,
                                           std::min<size_t>(16, b.size()), std::string::npos);
                return tail < 0;
            }
            return false;
        });
    }
};

// What a line cannot show alone: the gateway and source must be of the destination's
// family, and the prefix must fit it, whatever order the keys came in.
bool routesConsistent(const Config& config)
{
    bool ok = true;
    for (const auto& [section, route] : config.routes) {
        const int family = getIpType(route.destination);
        for (const auto& [name, value] : {std::make_pair("gateway", &route.gateway),
                                          std::make_pair("prefsource", &route.prefsource)}) {
            // Each line was checked as an address of the family its text names; only
            // a text of the other family needs a second look (it fails it).
            if (!value->empty() && getIpType(*value) != family && !pellard::isAddress(*value, family)) {
                refuseRouteValue(section.c_str(), name, *value);
                ok = false;
            }
        }
        if (route.prefix > pellard::maxPrefix(family)) {
            refuseRouteValue(section.c_str(), "prefix", std::to_string(route.prefix));
            ok = false;
        }
    }
    return ok;
}

// A rule's source prefix must fit the source's family (without a source the rule is
// "from all" and the prefix is not used).
bool rulesConsistent(const Config& config)
{
    bool ok = true;
    for (const auto& [section, rule] : config.rules) {
        if (!rule.source.empty() && rule.prefix > pellard::maxPrefix(getIpType(rule.source))) {
            refuseRuleValue(section.c_str(), "prefix", std::to_string(rule.prefix));
            ok = false;
        }
    }
    return ok;
}

} // namespace

namespace {

// Where the lines of the current section go. The reader hands over a section's lines one
// after the other, so its kind and record are looked up once per section, not per line
// (a file of thousands of routes would otherwise spend its parse in map lookups).
struct SectionCursor {
    Config* config = nullptr;
    // Null: lines go straight into the configuration's maps.
    Staged<RouteConfig>* stagedRoutes = nullptr;
    Staged<RuleConfig>* stagedRules = nullptr;
    std::string section;
    bool valid = false;
    enum class Kind { common, route, rule, unknown } kind = Kind::unknown;
    RouteConfig* route = nullptr;
    RuleConfig* rule = nullptr;
    uint32_t* fields = nullptr;
    uint32_t ignored = 0;
    // Set by the reader when it hands over a line that may be a section header; until
    // then the section cannot have changed. Null: the name is compared on every line.
    bool* headerRead = nullptr;
    // A line of the common section set the trigger socket.
    bool triggerSockSet = false;

    void moveTo(const char* name)
    {
        if (valid && std::strcmp(section.c_str(), name) == 0)
            return;
        section = name;
        valid = true;
        route = nullptr;
        rule = nullptr;
        fields = &ignored;
        // Substrings tested in this order: common, route, rule.
        if (section.find("common") != std::string::npos) {
            kind = Kind::common;
        } else if (section.find("route") != std::string::npos) {
            kind = Kind::route;
            if (stagedRoutes != nullptr) {
                route = &stagedRoutes->add(section);
                fields = &stagedRoutes->entries.back().fields;
            } else {
                route = &config->routes.try_emplace(config->routes.end(), section)->second;
            }
        } else if (section.find("rule") != std::string::npos) {
            kind = Kind::rule;
            if (stagedRules != nullptr) {
                rule = &stagedRules->add(section);
                fields = &stagedRules->entries.back().fields;
            } else {
                rule = &config->rules.try_emplace(config->rules.end(), section)->second;
            }
        } else {
            kind = Kind::unknown;
        }
    }
};

int handleLine(SectionCursor& cursor, const char* section, const char* name, const char* value)
{
    // Called from C: nothing may be thrown through the reader.
    try {
        if (cursor.headerRead == nullptr || *cursor.headerRead || !cursor.valid) {
            cursor.moveTo(section);
            if (cursor.headerRead != nullptr)
                *cursor.headerRead = false;
        }
        switch (cursor.kind) {
        case SectionCursor::Kind::common: {
            ConfigStringValue key;
            if (keyCode(initConfigStringMap(), name, key) && key == ConfigStringValue::triggerSock) {
                cursor.config->triggerSock = value;
                cursor.triggerSockSet = true;
                return 1;
            }
            syslog(LOG_INFO, "Unknown value:%s in COMMON", value);
            return 0;
        }
        case SectionCursor::Kind::route:
            return routeLine(*cursor.route, section, name, value, *cursor.fields);
        case SectionCursor::Kind::rule:
            return ruleLine(*cursor.rule, section, name, value, *cursor.fields);
        case SectionCursor::Kind::unknown:
            break;
        }
        syslog(LOG_WARNING, "Unknown section:%s in ini file", section);
        return 0;
    } catch (const std::exception& e) {
        // A failed allocation: forget the cursor, it may point at nothing.
        cursor.valid = false;
        syslog(LOG_ERR, "Parsing failed in section '%s': %s", section, e.what());
        return 0;
    }
}

int cursorHandler(void* user, const char* section, const char* name, const char* value)
{
    return handleLine(*static_cast<SectionCursor*>(user), section, name, value);
}

} // namespace

// The last file read without a refusal, in blocks, with what each did, and the room
// of a reading (given back when it ends: the daemon's peak memory is what its start
// holds at once, pellard_start_bench).
struct RouteConfigParser::Memo {
    struct Block {
        uint32_t offset;
        uint32_t length;
        BlockOutcome outcome;
    };
    std::string text;
    std::vector<Block> blocks;

    std::vector<Block> nextBlocks;
    std::vector<pellard::IniText::Block> cut;
    std::vector<Staged<RouteConfig>::Entry> routeEntries;
    std::vector<Staged<RuleConfig>::Entry> ruleEntries;
    std::vector<NameKey> keys;
    // The route sections of the last reading in name order (see Staged::into).
    std::vector<uint32_t> routeOrder;

    std::string_view bytes(size_t index) const
    {
        return std::string_view(text).substr(blocks[index].offset, blocks[index].length);
    }
};

RouteConfigParser::RouteConfigParser(const std::string& configFile) : configFile(configFile), memo(new Memo)
{
    syslog(LOG_INFO, "RouteConfigParser created with configFile[%s]", configFile.c_str());
}

RouteConfigParser::~RouteConfigParser() = default;

namespace {

// One reading of a file into the staged sections.
struct Reading {
    Config* config;
    Staged<RouteConfig>* routes;
    Staged<RuleConfig>* rules;
    int result = 0; // the first error of any block or line, as inih numbers them

    int lines(const char* data, size_t size, bool fileStart, bool* triggerSockSet = nullptr)
    {
        pellard::IniLines lines(data, size, fileStart);
        SectionCursor cursor;
        cursor.config = config;
        cursor.stagedRoutes = routes;
        cursor.stagedRules = rules;
        cursor.headerRead = &lines.headerRead;
        const int error = ini_parse_stream(&pellard::IniLines::read, &lines, &cursorHandler, &cursor);
        if (error != 0 && result == 0)
            result = error;
        if (triggerSockSet != nullptr)
            *triggerSockSet = cursor.triggerSockSet;
        return error;
    }

    // Reads one block into `outcome`, which says what it did; false when the block cannot
    // be taken over: it failed, or did more than one section can.
    bool readBlock(std::string_view block, bool fileStart, BlockOutcome& outcome)
    {
        const size_t routesBefore = routes->entries.size();
        const size_t rulesBefore = rules->entries.size();
        bool sockSet = false;
        const int error = lines(block.data(), block.size(), fileStart, &sockSet);
        // A block that did more than one section can be taken over only when it did
        // one thing (a header indented right after another starts a section within it).
        const size_t newRoutes = routes->entries.size() - routesBefore;
        const size_t newRules = rules->entries.size() - rulesBefore;
        if (error != 0 || newRoutes + newRules + (sockSet ? 1 : 0) > 1 || block.size() > BlockOutcome::blockLimit)
            return false;
        outcome = BlockOutcome();
        if (newRoutes == 1) {
            const auto& entry = routes->entries.back();
            const RouteConfig& r = entry.node.mapped();
            outcome.kind = BlockOutcome::Kind::route;
            outcome.fields = entry.fields;
            outcome.numbers[0] = r.prefix;
            outcome.numbers[1] = r.mtu;
            outcome.numbers[2] = r.preference;
            outcome.numbers[3] = r.tableId;
            return spanOf(block, entry.node.key(), outcome.section) && spanOf(block, r.destination, outcome.texts[0]) &&
                   spanOf(block, r.gateway, outcome.texts[1]) && spanOf(block, r.prefsource, outcome.texts[2]) &&
                   spanOf(block, r.triggerId, outcome.texts[3]);
        }
        if (newRules == 1) {
            const auto& entry = rules->entries.back();
            const RuleConfig& r = entry.node.mapped();
            outcome.kind = BlockOutcome::Kind::rule;
            outcome.fields = entry.fields;
            outcome.numbers[0] = r.order;
            outcome.numbers[1] = r.tableId;
            outcome.numbers[2] = r.prefix;
            outcome.numbers[3] = r.fwmark;
            // A rule's destination never comes from the file.
            return spanOf(block, entry.node.key(), outcome.section) && spanOf(block, r.source, outcome.texts[0]);
        }
        if (sockSet) {
            outcome.kind = BlockOutcome::Kind::socket;
            return spanOf(block, config->triggerSock, outcome.texts[0]);
        }
        return true;
    }

    // Does again what a block of the same bytes did.
    void replay(std::string_view block, const BlockOutcome& outcome)
    {
        switch (outcome.kind) {
        case BlockOutcome::Kind::route: {
            RouteConfig& r = routes->add(textOf(block, outcome.section));
            routes->entries.back().fields = outcome.fields;
            // A fresh record: appending is setting (and cheaper than assigning).
            r.destination.append(textOf(block, outcome.texts[0]));
            r.gateway.append(textOf(block, outcome.texts[1]));
            r.prefsource.append(textOf(block, outcome.texts[2]));
            r.triggerId.append(textOf(block, outcome.texts[3]));
            r.prefix = outcome.numbers[0];
            r.mtu = outcome.numbers[1];
            r.preference = outcome.numbers[2];
            r.tableId = outcome.numbers[3];
            break;
        }
        case BlockOutcome::Kind::rule: {
            RuleConfig& r = rules->add(textOf(block, outcome.section));
            rules->entries.back().fields = outcome.fields;
            r.source.assign(textOf(block, outcome.texts[0]));
            r.order = static_cast<uint16_t>(outcome.numbers[0]);
            r.tableId = static_cast<uint8_t>(outcome.numbers[1]);
            r.prefix = outcome.numbers[2];
            r.fwmark = outcome.numbers[3];
            break;
        }
        case BlockOutcome::Kind::socket:
            config->triggerSock.assign(textOf(block, outcome.texts[0]));
            break;
        case BlockOutcome::Kind::nothing:
            break;
        }
    }
};

} // namespace

Config* RouteConfigParser::parse()
{
    auto* config = new Config();
    Staged<RouteConfig> routes(memo->routeEntries);
    Staged<RuleConfig> rules(memo->ruleEntries);
    Reading reading{config, &routes, &rules};
    pellard::IniText text;
    std::vector<Memo::Block>& blocks = memo->nextBlocks;
    blocks.clear();
    bool cacheable = false;
    if (!text.load(configFile)) {
        reading.result = -1;
    } else {
        text.blocks(memo->cut);
        routes.expected = text.sectionsAtMost();
        rules.expected = routes.expected;
        if (memo->cut.empty()) {
            // inih reads this text in pieces of its own: the whole of it, in one go.
            reading.lines(text.bytes().data(), text.bytes().size(), true);
        } else {
            cacheable = true;
            blocks.reserve(memo->cut.size());
            // The blocks of the last reading, followed in order: an unchanged block is
            // taken over; a changed one is read, then the walk goes on from the next
            // block of the last reading that matches (a few blocks ahead at most).
            size_t old = 0;
            const size_t oldCount = memo->blocks.size();
            for (const auto& cut : memo->cut) {
                const std::string_view bytes = std::string_view(text.bytes()).substr(cut.offset, cut.length);
                Memo::Block block{cut.offset, cut.length, BlockOutcome()};
                bool taken = false;
                for (size_t k = old; k < oldCount && k < old + 4; ++k) {
                    if (memo->bytes(k) == bytes) {
                        block.outcome = memo->blocks[k].outcome;
                        reading.replay(bytes, block.outcome);
                        taken = true;
                        old = k + 1;
                        break;
                    }
                }
                if (!taken && !reading.readBlock(bytes, cut.offset == 0, block.outcome))
                    cacheable = false;
                if (cacheable)
                    blocks.push_back(block);
            }
        }
    }
    // A reading whose every block was read without a refusal is the one to compare with
    // from now on, whatever the checks across sections say below (they look at the whole
    // configuration each time). The last reading's text and blocks go before the
    // configuration's map is made.
    if (reading.result == 0 && cacheable) {
        memo->text = text.take();
        memo->blocks.swap(blocks);
        std::vector<Memo::Block>().swap(blocks);
    }
    int result = reading.result;
    try {
        routes.into(config->routes, memo->routeOrder, memo->keys);
        std::vector<uint32_t> ruleOrder;
        rules.into(config->rules, ruleOrder, memo->keys);
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "Parsing failed: %s", e.what());
        result = -1;
    }
    if (result == 0) {
        // Both run, so that every refused value is logged.
        const bool routesOk = routesConsistent(*config);
        const bool rulesOk = rulesConsistent(*config);
        if (!routesOk || !rulesOk)
            result = -1;
    }
    std::vector<Memo::Block>().swap(blocks);
    std::vector<pellard::IniText::Block>().swap(memo->cut);
    std::vector<Staged<RouteConfig>::Entry>().swap(memo->routeEntries);
    std::vector<Staged<RuleConfig>::Entry>().swap(memo->ruleEntries);
    std::vector<NameKey>().swap(memo->keys);
    if (result != 0) {
        syslog(LOG_ERR, "Parsing configuration file %s failed", configFile.c_str());
        delete config;
        return nullptr;
    }
    return config;
}

int RouteConfigParser::iniHandler(void* user, const char* section, const char* name, const char* value)
{
    SectionCursor cursor;
    cursor.config = static_cast<Config*>(user);
    return handleLine(cursor, section, name, value);
}
