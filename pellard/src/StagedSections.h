#pragma once

// The sections of one reading as they are made, staged in the room the reload memo keeps
// (ReadingMemo), and put into the configuration's maps in name order at the end.
#include "SectionKeys.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <endian.h>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace pellard {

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

} // namespace pellard
