#include "pellard/RouteConfigParser.h"

#include "Address.h"
#include "Hash.h"
#include "IniText.h"
#include "ReadingMemo.h"
#include "SectionKeys.h"
#include "pellard/Route.h"

#include <algorithm>
#include <arpa/inet.h>
#include <bitset>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <ini.h>
#include <syslog.h>
#include <vector>

using pellard::BlockOutcome;
using pellard::Staged;

namespace {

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
                pellard::refuseValue("route", section.c_str(), name, value->c_str());
                ok = false;
            }
        }
        if (route.prefix > pellard::maxPrefix(family)) {
            pellard::refuseValue("route", section.c_str(), "prefix", std::to_string(route.prefix).c_str());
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
            pellard::refuseValue("rule", section.c_str(), "prefix", std::to_string(rule.prefix).c_str());
            ok = false;
        }
    }
    return ok;
}

} // namespace

namespace {

// Where the lines of the current section go. The reader hands over a section's lines one
// after the other, so its kind and record are looked up once per section, not per line
// (a file of thousands of routes would otherwise spend its parse in map lookups;
// pellard_start_bench: start against BIRD's).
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
            if (pellard::isTriggerSockKey(name)) {
                cursor.config->triggerSock = value;
                cursor.triggerSockSet = true;
                return 1;
            }
            syslog(LOG_INFO, "Unknown value:%s in COMMON", value);
            return 0;
        }
        case SectionCursor::Kind::route:
            return pellard::routeLine(*cursor.route, section, name, value, *cursor.fields);
        case SectionCursor::Kind::rule:
            return pellard::ruleLine(*cursor.rule, section, name, value, *cursor.fields);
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

struct RouteConfigParser::Memo : pellard::ReadingMemo {};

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
        if (newRoutes == 1) {
            const auto& entry = routes->entries.back();
            return pellard::captured(block, entry.node.key(), entry.node.mapped(), entry.fields,
                                     BlockOutcome::Kind::route, outcome);
        }
        if (newRules == 1) {
            const auto& entry = rules->entries.back();
            return pellard::captured(block, entry.node.key(), entry.node.mapped(), entry.fields,
                                     BlockOutcome::Kind::rule, outcome);
        }
        outcome = BlockOutcome();
        if (sockSet) {
            outcome.kind = BlockOutcome::Kind::socket;
            return pellard::spanOf(block, config->triggerSock, outcome.texts[0]);
        }
        return true;
    }

    // Does again what a block of the same bytes did.
    void replay(std::string_view block, const BlockOutcome& outcome)
    {
        switch (outcome.kind) {
        case BlockOutcome::Kind::route:
            pellard::replayed(block, outcome, routes->add(pellard::textOf(block, outcome.section)));
            routes->entries.back().fields = outcome.fields;
            break;
        case BlockOutcome::Kind::rule:
            pellard::replayed(block, outcome, rules->add(pellard::textOf(block, outcome.section)));
            rules->entries.back().fields = outcome.fields;
            break;
        case BlockOutcome::Kind::socket:
            config->triggerSock.assign(pellard::textOf(block, outcome.texts[0]));
            break;
        case BlockOutcome::Kind::nothing:
            break;
        }
    }
};

} // namespace

namespace {

// Names by their bytes, which stay where they are for the reading's whole length. Every
// route block taken over asks for its name, and few are here: a bit per hash turns
// most away before the set is asked (pellard_reload_bench: a reload within 0.05 of a start).
class NameSet {
public:
    void insert(std::string_view name)
    {
        names_.insert(name);
        seen_[bitOf(name)] = true;
    }
    bool contains(std::string_view name) const { return seen_[bitOf(name)] && names_.count(name) != 0; }
    auto begin() const { return names_.begin(); }
    auto end() const { return names_.end(); }

private:
    static size_t bitOf(std::string_view name)
    {
        return static_cast<size_t>(pellard::Hash().bytes(name).value() >> 52);
    }

    std::unordered_set<std::string_view> names_;
    std::bitset<4096> seen_;
};

// A reading of only the route sections whose blocks changed, came or went since the
// last reading, which the service holds: a reload of a large file that changes little
// does not make every route again. The route blocks taken over are held back until it is
// known whether their section is among those (a section given more than once is made
// whole when one of its blocks changed).
struct ChangedSections {
    using Memo = pellard::ReadingMemo;

    ChangedSections(size_t lastBlocks, size_t blocks) : cameBack(lastBlocks, false) { heldBack.reserve(blocks); }

    // Block `at` is the last reading's block `last` again; true when it is held back.
    bool tookOver(size_t at, uint32_t last, const BlockOutcome& outcome)
    {
        cameBack[last] = true;
        if (outcome.kind != BlockOutcome::Kind::route)
            return false;
        heldBack.push_back(at);
        return true;
    }

    // Block `at` was read, its route sections made from `before` on.
    void read(size_t at, const Staged<RouteConfig>& routes, size_t before)
    {
        for (size_t e = before; e < routes.entries.size(); ++e) {
            names.insert(routes.entries[e].node.key());
            entryBlock.push_back(at);
        }
    }

    // Before the memo takes the new text: names the last reading's route sections that
    // did not come back, makes the held-back sections that changed, and puts the made
    // ones in file order.
    void finish(const Memo& memo, std::string_view text, Reading& reading, Staged<RouteConfig>& routes, Config& config)
    {
        for (size_t k = 0; k < memo.blocks.size(); ++k) {
            const Memo::Block& last = memo.blocks[k];
            if (!cameBack[k] && last.outcome.kind == BlockOutcome::Kind::route)
                names.insert(pellard::textOf(std::string_view(memo.text).substr(last.offset, last.length),
                                             last.outcome.section));
        }
        for (const size_t at : heldBack) {
            const std::string_view bytes = text.substr(memo.cut[at].offset, memo.cut[at].length);
            const BlockOutcome& outcome = memo.blocks[memo.from[at]].outcome;
            if (names.contains(pellard::textOf(bytes, outcome.section))) {
                reading.replay(bytes, outcome);
                entryBlock.push_back(at);
            }
        }
        inFileOrder(routes.entries);
        config.routeChangesOnly = true;
        config.changedRoutes.assign(names.begin(), names.end());
    }

private:
    // The entries in the order of the blocks they came from (in one block they stay as
    // they are): a section given more than once merges in file order.
    void inFileOrder(std::vector<Staged<RouteConfig>::Entry>& entries) const
    {
        assert(entries.size() == entryBlock.size());
        if (std::is_sorted(entryBlock.begin(), entryBlock.end()))
            return;
        std::vector<size_t> order(entries.size());
        std::iota(order.begin(), order.end(), size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return entryBlock[a] < entryBlock[b]; });
        std::vector<Staged<RouteConfig>::Entry> sorted;
        sorted.reserve(entries.size());
        for (const size_t i : order)
            sorted.push_back(std::move(entries[i]));
        entries.swap(sorted);
    }

    NameSet names;
    std::vector<bool> cameBack;
    std::vector<size_t> heldBack;
    // For each route section made, the block it came from.
    std::vector<size_t> entryBlock;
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
    memo->offered = false;
    std::optional<ChangedSections> changes;
    if (!text.load(configFile)) {
        reading.result = -1;
    } else {
        // The last reading's blocks, followed in order: an unchanged block is taken
        // over; a changed one is cut and read, then the walk goes on from the next block
        // of the last reading that matches (a few blocks ahead at most). Only the changed
        // blocks are cut (pellard_reload_bench: a reload within 0.05 of a start).
        std::vector<uint32_t>& from = memo->from;
        const bool followed = !memo->blocks.empty() && !text.bytes().empty() && memo->follow(text, from);
        if (!followed)
            text.blocks(memo->cut);
        // The service holds the last reading: only the routes that changed are made.
        if (followed && memo->served)
            changes.emplace(memo->blocks.size(), memo->cut.size());
        // Room for a section per block (every section begins one), or per "[" when the
        // text is read whole; none when few are made.
        routes.expected = changes ? 0 : memo->cut.empty() ? text.sectionsAtMost() : memo->cut.size();
        rules.expected = routes.expected;
        if (memo->cut.empty()) {
            // inih reads this text in pieces of its own: the whole of it, in one go.
            reading.lines(text.bytes().data(), text.bytes().size(), true);
        } else {
            cacheable = true;
            blocks.reserve(memo->cut.size());
            for (size_t i = 0; i < memo->cut.size(); ++i) {
                const auto& cut = memo->cut[i];
                const std::string_view bytes = std::string_view(text.bytes()).substr(cut.offset, cut.length);
                Memo::Block block{cut.offset, cut.length, BlockOutcome()};
                if (i < from.size() && from[i] != Memo::fresh) {
                    block.outcome = memo->blocks[from[i]].outcome;
                    if (!(changes && changes->tookOver(i, from[i], block.outcome)))
                        reading.replay(bytes, block.outcome);
                } else {
                    const size_t before = routes.entries.size();
                    if (!reading.readBlock(bytes, cut.offset == 0, block.outcome))
                        cacheable = false;
                    if (changes)
                        changes->read(i, routes, before);
                }
                if (cacheable)
                    blocks.push_back(block);
            }
            if (changes)
                changes->finish(*memo, text.bytes(), reading, routes, *config);
        }
    }
    // A reading whose every block was read without a refusal is the one to compare with
    // from now on, whatever the checks across sections say below (they look at the whole
    // configuration each time). The last reading's text and blocks go before the
    // configuration's map is made.
    const bool kept = reading.result == 0 && cacheable;
    if (kept) {
        memo->text = text.take();
        memo->blocks.swap(blocks);
        std::vector<Memo::Block>().swap(blocks);
        // Until the service takes this reading, it holds another.
        memo->served = false;
    }
    int result = reading.result;
    try {
        // The order of the whole file stays for the next whole reading.
        std::vector<uint32_t> changedOrder;
        routes.into(config->routes, changes ? changedOrder : memo->routeOrder, memo->keys);
        std::vector<uint32_t> ruleOrder;
        rules.into(config->rules, ruleOrder, memo->keys);
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "Parsing failed: %s", e.what());
        result = -1;
    }
    if (result == 0) {
        // Both run, so that every refused value is logged (the routes that did not
        // change passed when the service took them).
        const bool routesOk = routesConsistent(*config);
        const bool rulesOk = rulesConsistent(*config);
        if (!routesOk || !rulesOk)
            result = -1;
    }
    std::vector<Memo::Block>().swap(blocks);
    std::vector<pellard::IniText::Block>().swap(memo->cut);
    std::vector<uint32_t>().swap(memo->from);
    std::vector<Staged<RouteConfig>::Entry>().swap(memo->routeEntries);
    std::vector<Staged<RuleConfig>::Entry>().swap(memo->ruleEntries);
    std::vector<pellard::NameKey>().swap(memo->keys);
    if (result != 0) {
        syslog(LOG_ERR, "Parsing configuration file %s failed", configFile.c_str());
        delete config;
        return nullptr;
    }
    memo->offered = true;
    memo->offeredIsKept = kept;
    return config;
}

void RouteConfigParser::readingTaken(bool taken)
{
    if (memo->offered)
        memo->served = taken && memo->offeredIsKept;
    memo->offered = false;
}

int RouteConfigParser::iniHandler(void* user, const char* section, const char* name, const char* value)
{
    SectionCursor cursor;
    cursor.config = static_cast<Config*>(user);
    return handleLine(cursor, section, name, value);
}
