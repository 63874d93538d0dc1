#pragma once

// What the parser keeps of its last reading, so that a reload has inih read again only
// the blocks of the file that changed and, once the service holds the last reading, makes
// only the route sections that changed (pellard_reload_bench: a reload within 0.05 of a
// start). A reload's whole sequence is told in RouteConfigService.cpp, above reload.
#include "Hash.h"
#include "IniText.h"
#include "SectionKeys.h"
#include "StagedSections.h"
#include "pellard/Config.h"

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace pellard {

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
    static constexpr size_t textCapacity = 4;
    static constexpr size_t numberCapacity = 4;
    enum class Kind : uint8_t { nothing, route, rule, socket };
    Kind kind = Kind::nothing;
    uint32_t fields = 0;
    Span section;
    // A route's destination, gateway, preferred source and trigger; a rule's source; the
    // trigger socket.
    Span texts[textCapacity];
    // A route's prefix, MTU, preference and table; a rule's order, table, prefix and mark.
    uint32_t numbers[numberCapacity] = {};
};

static_assert(textKeys(routeKeys) <= BlockOutcome::textCapacity && textKeys(ruleKeys) <= BlockOutcome::textCapacity,
              "a block's outcome holds every text key of a route or rule");
static_assert(numberKeys(routeKeys) <= BlockOutcome::numberCapacity &&
                  numberKeys(ruleKeys) <= BlockOutcome::numberCapacity,
              "a block's outcome holds every number key of a route or rule");

// The place of `text` in the block; false when the block does not hold it.
bool spanOf(std::string_view block, const std::string& text, Span& span);

// The span's bytes: a span is only ever taken of the same bytes (spanOf).
inline std::string_view textOf(std::string_view block, Span span)
{
    return std::string_view(block.data() + span.offset, span.length);
}

// Sets `outcome` to what a block that made `record` (named `section`, its lines setting
// `fields`) did; false when a text of the record is not in the block as it stands. The
// rows of the record's keys say which fields are texts and which numbers.
template <typename Record>
bool captured(std::string_view block, const std::string& section, const Record& record, uint32_t fields,
              BlockOutcome::Kind kind, BlockOutcome& outcome)
{
    outcome = BlockOutcome();
    outcome.kind = kind;
    outcome.fields = fields;
    if (!spanOf(block, section, outcome.section))
        return false;
    size_t text = 0;
    size_t number = 0;
    for (const Key<Record>& key : keysOf<Record>()) {
        if (key.text == nullptr)
            outcome.numbers[number++] = key.number(record);
        else if (!spanOf(block, record.*key.text, outcome.texts[text++]))
            return false;
    }
    return true;
}

// The rows of a record's keys split into texts and numbers, in the order `captured`
// fills an outcome: a reload makes thousands of records again (pellard_reload_bench: a
// reload within 0.05 of a start).
template <typename Record>
struct ReplayPlan {
    std::string Record::*texts[BlockOutcome::textCapacity] = {};
    const Key<Record>* numbers[BlockOutcome::numberCapacity] = {};
    size_t textCount = 0;
    size_t numberCount = 0;
};

template <typename Record>
constexpr ReplayPlan<Record> replayPlan()
{
    ReplayPlan<Record> plan;
    for (const Key<Record>& key : keysOf<Record>()) {
        if (key.text != nullptr)
            plan.texts[plan.textCount++] = key.text;
        else
            plan.numbers[plan.numberCount++] = &key;
    }
    return plan;
}

// Makes a fresh record again from what its block did (appending to an empty text is
// setting it, and cheaper than assigning).
template <typename Record>
void replayed(std::string_view block, const BlockOutcome& outcome, Record& record)
{
    static constexpr ReplayPlan<Record> plan = replayPlan<Record>();
    for (size_t i = 0; i < plan.textCount; ++i)
        if (outcome.texts[i].length != 0) // most routes leave a text or two empty
            (record.*plan.texts[i]).append(textOf(block, outcome.texts[i]));
    for (size_t i = 0; i < plan.numberCount; ++i) {
        const Key<Record>& key = *plan.numbers[i];
        if (key.word != nullptr)
            record.*key.word = outcome.numbers[i];
        else
            key.setNumber(record, outcome.numbers[i]);
    }
}

// The last file read without a refusal, in blocks, with what each did; whether the
// service holds what it gave; and the room of a reading (given back when it ends: the
// daemon's peak memory is what its start holds at once, pellard_start_bench).
struct ReadingMemo {
    struct Block {
        uint32_t offset;
        uint32_t length;
        BlockOutcome outcome;
    };

    // The last reading kept.
    std::string text;
    std::vector<Block> blocks;
    // Its route sections in name order (see Staged::into).
    std::vector<uint32_t> routeOrder;

    // The service holds what the last reading kept gave: the next one may give only
    // what changed.
    bool served = false;
    // The last parse gave a Config, which the service's next word is about...
    bool offered = false;
    // ...and its reading is the one kept here.
    bool offeredIsKept = false;

    // The room of a reading: the blocks of its text, and for each the last reading's
    // block of the same bytes, or fresh...
    std::vector<IniText::Block> cut;
    std::vector<uint32_t> from;
    static constexpr uint32_t fresh = UINT32_MAX;
    // ...what each block did, for the next reading...
    std::vector<Block> nextBlocks;
    // ...and its sections as they are made (StagedSections.h).
    std::vector<Staged<RouteConfig>::Entry> routeEntries;
    std::vector<Staged<RuleConfig>::Entry> ruleEntries;
    std::vector<NameKey> keys;

    // A reading begins: no Config is offered until it ends.
    void begin();
    // Cuts `now` into `cut` along the last reading's blocks, `from` saying which each came
    // back as; false when there is no last reading or the text cannot be cut so
    // (IniText::blocks).
    bool follow(const IniText& now);
    // What block `at` of `cut` did in the last reading; null for a block to read afresh.
    const BlockOutcome* lastOutcome(size_t at) const
    {
        return at < from.size() && from[at] != fresh ? &blocks[from[at]].outcome : nullptr;
    }
    // The reading that ends is the one to follow from now on (its blocks are in
    // `nextBlocks`); the service does not hold it yet.
    void keep(std::string bytes);
    // The reading's room goes back to the system.
    void giveBackRoom();
    // The reading gave a Config (`kept`: it is the one kept here)...
    void offer(bool kept);
    // ...which the service took, or not.
    void taken(bool taken);
};

// Where a reading puts what its blocks make: route and rule sections staged in the
// memo's room, and the trigger socket straight into the configuration.
struct Sections {
    Sections(Config& config, ReadingMemo& memo) : config(config), routes(memo.routeEntries), rules(memo.ruleEntries) {}

    Config& config;
    Staged<RouteConfig> routes;
    Staged<RuleConfig> rules;

    // Room for `count` sections, made at the first one.
    void expect(size_t count) { routes.expected = rules.expected = count; }
    // What a block just read did, given the sections made before it and whether it set
    // the trigger socket; false when the next reading cannot take it over: it did more
    // than one section can, or is too long.
    bool outcomeOf(std::string_view block, size_t routesBefore, size_t rulesBefore, bool socketSet,
                   BlockOutcome& outcome) const;
    // Does again what a block of the same bytes did.
    void replay(std::string_view block, const BlockOutcome& outcome);
    // Into the configuration's maps in name order. The order of a whole file's route
    // sections stays in the memo for the next whole reading.
    void into(ReadingMemo& memo);
};

// Names by their bytes, which stay where they are for the reading's whole length. Every
// route block taken over asks for its name, and few are here: a bit per hash turns most
// away before the set is asked (pellard_reload_bench: a reload within 0.05 of a start).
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
    static size_t bitOf(std::string_view name) { return static_cast<size_t>(Hash().bytes(name).value() >> 52); }

    std::unordered_set<std::string_view> names_;
    std::bitset<4096> seen_;
};

// A reading of only the route sections whose blocks changed, came or went since the
// last reading, which the service holds: a reload of a large file that changes little
// does not make every route again. The route blocks taken over are held back until it is
// known whether their section is among those (a section given more than once is made
// whole when one of its blocks changed).
class ChangedSections {
public:
    explicit ChangedSections(const ReadingMemo& memo);

    // Block `at` of the memo's cut is the last reading's block of the same bytes; true
    // when it is held back rather than done again now.
    bool tookOver(size_t at, const BlockOutcome& outcome)
    {
        cameBack[memo.from[at]] = true;
        if (outcome.kind != BlockOutcome::Kind::route)
            return false;
        heldBack.push_back(at);
        return true;
    }
    // Block `at` was read, its route sections made from `before` on.
    void read(size_t at, const Staged<RouteConfig>& routes, size_t before);
    // Before the memo keeps the new text: names the last reading's route sections that
    // did not come back, makes the held-back sections that changed, puts the made ones
    // in file order and tells the configuration that it holds changes only.
    void finish(std::string_view text, Sections& sections);

private:
    void inFileOrder(std::vector<Staged<RouteConfig>::Entry>& entries) const;

    const ReadingMemo& memo;
    NameSet names;
    std::vector<bool> cameBack;
    std::vector<size_t> heldBack;
    // For each route section made, the block it came from.
    std::vector<size_t> entryBlock;
};

} // namespace pellard
