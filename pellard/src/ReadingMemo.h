#pragma once

// What the parser keeps of its last reading so that a reload reads again only the blocks
// of the file that changed (pellard_reload_bench: a reload within 0.05 of a start), and
// the staging of a reading's sections into the configuration's maps in name order.
#include "IniText.h"
#include "SectionKeys.h"
#include "pellard/Config.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <endian.h>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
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

// The sort key of a section name: its first 16 bytes as two integers, and its entry.
struct NameKey {
    uint64_t head[2];
    size_t index;
};

// Sections as they come in the file, each with the fields its lines set, each record
// made in the node it takes in the configuration's map. A section that comes back later
// in the file comes back as a second entry, merged into the first at the end. Put into
// the map in name order at the end: one insertion per section in file order would cost
// a walk of the growing tree each (pellard_start_bench: start against BIRD's).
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
        entries.push_back({made.extract(made.emplace_hint(made.end(), std::piecewise_construct,
                                                          std::forward_as_tuple(name.data(), name.size()),
                                                          std::forward_as_tuple())),
                           0});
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
    // names differ in their first 16 bytes, compared as two integers (pellard_start_bench:
    // start against BIRD's).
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

// The last file read without a refusal, in blocks, with what each did, and the room
// of a reading (given back when it ends: the daemon's peak memory is what its start
// holds at once, pellard_start_bench).
struct ReadingMemo {
    struct Block {
        uint32_t offset;
        uint32_t length;
        BlockOutcome outcome;
    };
    std::string text;
    std::vector<Block> blocks;
    // The service holds what this reading gave: the next one may give only what changed.
    bool served = false;
    // The last parse gave a Config, which the next word of the service is about...
    bool offered = false;
    // ...and its reading is the one kept here.
    bool offeredIsKept = false;

    std::vector<Block> nextBlocks;
    std::vector<IniText::Block> cut;
    // For each block of `cut`, the last reading's block of the same bytes, or fresh.
    std::vector<uint32_t> from;
    static constexpr uint32_t fresh = UINT32_MAX;
    std::vector<Staged<RouteConfig>::Entry> routeEntries;
    std::vector<Staged<RuleConfig>::Entry> ruleEntries;
    std::vector<NameKey> keys;
    // The route sections of the last reading in name order (see Staged::into).
    std::vector<uint32_t> routeOrder;

    // Cuts `now` into `cut` along the last reading's blocks, `from` saying which each
    // came back as; false when the text cannot be cut (IniText::blocks).
    bool follow(const IniText& now, std::vector<uint32_t>& from);
};

} // namespace pellard
