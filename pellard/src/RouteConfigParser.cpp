#include "pellard/RouteConfigParser.h"

#include "Address.h"
#include "IniText.h"
#include "ReadingMemo.h"
#include "SectionKeys.h"
#include "pellard/Route.h"

#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>
#include <ini.h>
#include <syslog.h>
#include <vector>

using pellard::BlockOutcome;
using pellard::ChangedSections;
using pellard::Staged;

namespace {

// What a line cannot show alone: the gateway and source must be of the destination's
// family, and the prefix must fit it, whatever order the keys came in.
bool routesConsistent(const Config& config)
{
    bool ok = true;
    for (const auto& [section, route] : config.routes) {
        const int family = getIpType(route.destination);
        for (const auto& [name, value] :
             {std::make_pair("gateway", &route.gateway), std::make_pair("prefsource", &route.prefsource)}) {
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

// Both checks run, so that every refused value is logged.
bool consistent(const Config& config)
{
    const bool routesOk = routesConsistent(config);
    const bool rulesOk = rulesConsistent(config);
    return routesOk && rulesOk;
}

// One reading of the file: inih reads lines into the sections.
struct Reading {
    Reading(Config& config, pellard::ReadingMemo& memo) : sections(config, memo) {}

    pellard::Sections sections;
    int result = 0; // the first error of any block or line, as inih numbers them
    // Read in blocks, every one of which the next reading can take over.
    bool cacheable = false;

    int lines(const char* data, size_t size, bool fileStart, bool* triggerSockSet = nullptr)
    {
        pellard::IniLines lines(data, size, fileStart);
        SectionCursor cursor;
        cursor.config = &sections.config;
        cursor.stagedRoutes = &sections.routes;
        cursor.stagedRules = &sections.rules;
        cursor.headerRead = &lines.headerRead;
        const int error = ini_parse_stream(&pellard::IniLines::read, &lines, &cursorHandler, &cursor);
        if (error != 0 && result == 0)
            result = error;
        if (triggerSockSet != nullptr)
            *triggerSockSet = cursor.triggerSockSet;
        return error;
    }

    // Reads one block into `outcome`, which says what it did; false when the next reading
    // cannot take it over: it failed, or did more than one section can.
    bool readBlock(std::string_view block, bool fileStart, BlockOutcome& outcome)
    {
        const size_t routesBefore = sections.routes.entries.size();
        const size_t rulesBefore = sections.rules.entries.size();
        bool socketSet = false;
        if (lines(block.data(), block.size(), fileStart, &socketSet) != 0)
            return false;
        return sections.outcomeOf(block, routesBefore, rulesBefore, socketSet, outcome);
    }
};

// The blocks of the memo's cut, each taken over from the last reading or read, and what
// each did noted for the next reading; false when the next reading cannot take over
// every block. With `changes`, the route blocks taken over are held back for it.
bool readBlocks(pellard::ReadingMemo& memo, std::string_view text, Reading& reading, ChangedSections* changes)
{
    bool cacheable = true;
    memo.nextBlocks.reserve(memo.cut.size());
    for (size_t i = 0; i < memo.cut.size(); ++i) {
        const pellard::IniText::Block& cut = memo.cut[i];
        const std::string_view bytes = text.substr(cut.offset, cut.length);
        pellard::ReadingMemo::Block block{cut.offset, cut.length, BlockOutcome()};
        if (const BlockOutcome* last = memo.lastOutcome(i)) {
            block.outcome = *last;
            if (!(changes != nullptr && changes->tookOver(i, *last)))
                reading.sections.replay(bytes, *last);
        } else {
            const size_t before = reading.sections.routes.entries.size();
            if (!reading.readBlock(bytes, cut.offset == 0, block.outcome))
                cacheable = false;
            if (changes != nullptr)
                changes->read(i, reading.sections.routes, before);
        }
        if (cacheable)
            memo.nextBlocks.push_back(block);
    }
    return cacheable;
}

// Every block of the memo's cut, with room for a section per block (every section
// begins one).
void readCut(pellard::ReadingMemo& memo, std::string_view text, Reading& reading)
{
    reading.sections.expect(memo.cut.size());
    reading.cacheable = readBlocks(memo, text, reading, nullptr);
}

// The walk along the last reading: a block that came back unchanged is taken over, a
// changed one read. Once the service holds the last reading, only the route sections
// that changed are made. False when there is no last reading or the text cannot be cut
// along it.
bool readAlongLast(pellard::ReadingMemo& memo, const pellard::IniText& text, Reading& reading)
{
    if (!memo.follow(text))
        return false;
    if (!memo.served) {
        readCut(memo, text.bytes(), reading);
        return true;
    }
    // Few sections are made: no room is set aside for them.
    ChangedSections changes(memo);
    reading.cacheable = readBlocks(memo, text.bytes(), reading, &changes);
    changes.finish(text.bytes(), reading.sections);
    return true;
}

// The whole reading: the text cut into the blocks that the next reading follows, or read
// in one go when it cannot be cut so (inih reads it in pieces of its own).
void readWhole(pellard::ReadingMemo& memo, pellard::IniText& text, Reading& reading)
{
    text.blocks(memo.cut);
    if (!memo.cut.empty()) {
        readCut(memo, text.bytes(), reading);
        return;
    }
    // Room for a section per "[".
    reading.sections.expect(text.sectionsAtMost());
    reading.lines(text.bytes().data(), text.bytes().size(), true);
}

// The finish: the sections into the configuration, checked across sections; false when
// the file is refused. A reading whose every block was read without a refusal is the one
// to follow from now on, whatever the checks across sections say (they look at the
// whole configuration each time); the last reading's text and blocks go before the
// configuration's maps are made, and the reading's room after.
bool finish(pellard::ReadingMemo& memo, pellard::IniText& text, Reading& reading)
{
    const bool kept = reading.result == 0 && reading.cacheable;
    if (kept)
        memo.keep(text.take());
    int result = reading.result;
    try {
        reading.sections.into(memo);
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "Parsing failed: %s", e.what());
        result = -1;
    }
    // The routes that a reading of changes only leaves out passed when the service took
    // them.
    if (result == 0 && !consistent(reading.sections.config))
        result = -1;
    memo.giveBackRoom();
    if (result != 0)
        return false;
    memo.offer(kept);
    return true;
}

} // namespace

// One reading of the file, whole or along the last one; a reload's whole sequence is
// told in RouteConfigService.cpp, above reload.
Config* RouteConfigParser::parse()
{
    auto config = std::make_unique<Config>();
    memo->begin();
    Reading reading(*config, *memo);
    pellard::IniText text;
    if (!text.load(configFile))
        reading.result = -1;
    else if (!readAlongLast(*memo, text, reading))
        readWhole(*memo, text, reading);
    if (!finish(*memo, text, reading)) {
        syslog(LOG_ERR, "Parsing configuration file %s failed", configFile.c_str());
        return nullptr;
    }
    return config.release();
}

void RouteConfigParser::readingTaken(bool taken)
{
    memo->taken(taken);
}

int RouteConfigParser::iniHandler(void* user, const char* section, const char* name, const char* value)
{
    SectionCursor cursor;
    cursor.config = static_cast<Config*>(user);
    return handleLine(cursor, section, name, value);
}
