#pragma once

#include "mave/ClassName.h"

#include <boost/optional.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace mave {

class DistName;

namespace detail {

// The model's record of one name. Records are interned: there is one per text, shared by
// every DistName of that text, so equal names share a record. A record keeps its parent's
// record alive. Text and parent are cached at creation.
struct DistNameData {
    DistNameData() = default;
    DistNameData(DistNameData const&) = delete;
    DistNameData& operator=(DistNameData const&) = delete;
    ~DistNameData();

    std::string text;
    bool textNotCached = false;
    std::shared_ptr<DistNameData const> parent;
    bool parentNotCached = false;
    // Breaks ties in the order of names: 16 bytes compared as bytes.
    std::array<std::uint8_t, 16> key{};

    bool valid = false;
    ClassName className;
    std::uint32_t instanceId = 0;
    // Set by the model service for names of MOs that belong to this node.
    mutable std::atomic<bool> local{false};

    std::string name() const { return textNotCached ? nameSlow() : text; }
    std::string nameSlow() const;
    std::shared_ptr<DistNameData const> parentRecord() const { return parentNotCached ? parentSlow() : parent; }
    std::shared_ptr<DistNameData const> parentSlow() const;
};

} // namespace detail

// Distinguished name of an MO: steps "CLASS-N" joined by "/", the topmost first. A text
// that does not parse (or is longer than 1024 characters or deeper than 64 steps) gives
// an invalid name that keeps its text, with no class and no parent; its instance number
// is the digits after its last "-", modulo 2^32. Nothing here throws on bad input.
class DistName {
public:
    static constexpr std::size_t maxLength = 1024;
    static constexpr std::size_t maxDepth = 64;

    DistName() = default;
    explicit DistName(std::string const& text);
    explicit DistName(std::shared_ptr<detail::DistNameData const> record) : data_(std::move(record)) {}

    // The name of a valid text, none for any other.
    static boost::optional<DistName> make(std::string const& text);

    std::string getString() const;
    bool isValid() const;
    bool empty() const { return !data_; }
    ClassName getClassName() const;
    // Empty for a top-level name and for an invalid one.
    DistName getParent() const;
    // The nearest proper ancestor of that class.
    boost::optional<DistName> getFirstAncestor(ClassName const& className) const;
    std::uint32_t getInstanceId() const;
    // True when `ancestor` is this name or one of its ancestors.
    bool isAtOrBelow(DistName const& ancestor) const;
    std::size_t depth() const;

    std::shared_ptr<detail::DistNameData const> const& data() const { return data_; }
    std::size_t hash() const { return std::hash<void const*>()(data_.get()); }

    // Records alive in the process's intern table (for tests).
    static std::size_t internedCount();

private:
    std::shared_ptr<detail::DistNameData const> data_;
};

bool operator==(DistName const& a, DistName const& b);
bool operator!=(DistName const& a, DistName const& b);
// Texts as std::string::compare does; equal texts by their 16-byte keys.
bool operator<(DistName const& a, DistName const& b);
std::ostream& operator<<(std::ostream& stream, DistName const& name);

} // namespace mave

namespace std {
template <>
struct hash<mave::DistName> {
    std::size_t operator()(mave::DistName const& name) const { return name.hash(); }
};
} // namespace std
