/*
 * Interns distinguished names. Each text maps, through one process-wide table guarded by a mutex,
 * to a shared DistNameData record that caches whether the name parses, its class, its instance
 * number and its parent record. intern() checks the table, builds a missing record outside the
 * lock, and then publishes it. Building interns the parent first, so for a valid A-1/B-2/C-3 the
 * A-1 record is finished first. The table holds only weak references, and each record's destructor
 * removes its own entry. DistName is a handle on a record, so equality and ancestry are pointer
 * tests.
 */
#include "mave/DistName.h"

#include <boost/utility/string_view.hpp>

#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace mave {

namespace {

// The intern table: one record per text. An entry names its record by address so that a
// record being freed removes only its own entry, not a newer record of the same text.
struct Interned {
    // The record this entry was made for; the destructor compares it with this.
    detail::DistNameData const* record;
    // Weak, so the table alone never keeps a name alive; a failing lock() means the record is
    // expiring.
    std::weak_ptr<detail::DistNameData const> weak;
};

struct InternTable {
    std::mutex mutex;
    // Keys view the record's own text, so a key stays valid exactly as long as its record, whose
    // destructor erases it.
    std::unordered_map<std::string_view, Interned> entries;
    // Counts published records; each record's value goes into its key.
    std::uint64_t serial = 0;
};

InternTable& table()
{
    // Never destroyed: names may be dropped by static destructors after it would be.
    static InternTable* t = [] {
        auto* table = new InternTable;
        // Rehashes so that there are at least four buckets per entry.
        table->entries.max_load_factor(0.25f);
        return table;
    }();
    return *t;
}

bool isClassChar(char c)
{
    // Letters, digits and underscore only, so the class part can never hold a dash.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// One step "CLASS-N": N decimal, no leading zero, at most 2^32 - 1.
bool parseStep(boost::string_view step, boost::string_view& cls, std::uint32_t& id)
{
    // The last dash splits class from number: "AB_1-12" gives "AB_1" and 12, while "-3", "AB-" and
    // "AB" are refused.
    const auto dash = step.rfind('-');
    if (dash == boost::string_view::npos || dash == 0 || dash + 1 >= step.size())
        return false;
    cls = step.substr(0, dash);
    for (char c : cls)
        if (!isClassChar(c))
            return false;
    const auto digits = step.substr(dash + 1);
    // Eleven or more digits, or a leading zero as in "AB-012", are refused; "AB-0" passes.
    if (digits.size() > 10 || (digits.size() > 1 && digits[0] == '0'))
        return false;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Ten digits can still exceed 32 bits, so "AB-4294967296" is refused.
    if (value > 0xffffffffULL)
        return false;
    id = static_cast<std::uint32_t>(value);
    return true;
}

// Digits after the last "-", modulo 2^32: the instance number of any text.
std::uint32_t trailingNumber(boost::string_view text)
{
    const auto dash = text.rfind('-');
    if (dash == boost::string_view::npos)
        return 0;
    std::uint32_t value = 0;
    // Stops at the first non-digit: "x-12y" gives 12 and "x-4294967296" wraps to 0. Text with no
    // dash gives 0.
    for (std::size_t i = dash + 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
    return value;
}

std::shared_ptr<detail::DistNameData const> intern(boost::string_view text);

std::shared_ptr<detail::DistNameData> build(boost::string_view text)
{
    auto record = std::make_shared<detail::DistNameData>();
    record->text.assign(text.data(), text.size());
    boost::string_view cls;
    std::uint32_t id = 0;
    const auto slash = text.rfind('/');
    const boost::string_view last = slash == boost::string_view::npos ? text : text.substr(slash + 1);
    // Steps are separated by slashes, so "A-1/B-2" has depth 2.
    std::size_t depth = 1;
    for (char c : text)
        depth += c == '/';
    // Only the last step is parsed here; earlier steps are checked when the parent is interned.
    bool valid = !text.empty() && text.size() <= DistName::maxLength && depth <= DistName::maxDepth &&
                 parseStep(last, cls, id);
    std::shared_ptr<detail::DistNameData const> parent;
    if (valid && slash != boost::string_view::npos) {
        // A name is valid only if its parent is, which this recursive intern checks all the way to
        // the root.
        parent = intern(text.substr(0, slash));
        valid = parent->valid;
    }
    record->valid = valid;
    if (valid) {
        record->parent = std::move(parent);
        record->className = ClassName(cls);
        record->instanceId = id;
    } else {
        // An invalid name still carries its trailing number, but it gets no parent and no class.
        record->instanceId = trailingNumber(text);
    }
    return record;
}

std::shared_ptr<detail::DistNameData const> intern(boost::string_view text)
{
    auto& t = table();
    const std::string_view key(text.data(), text.size());
    {
        // The lock covers only the lookup, because build() re-enters intern() for the parent and a
        // std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.entries.find(key);
        if (it != t.entries.end())
            if (auto existing = it->second.weak.lock())
                return existing;
    }
    // Built outside the lock (the parent is interned on the way); a record of the same
    // text made meanwhile by another thread wins.
    auto record = build(text);
    std::lock_guard<std::mutex> lock(t.mutex);
    // Serial 258 is written as bytes 00 00 00 00 00 00 01 02, big-endian, so memcmp on keys orders
    // records by serial.
    const std::uint64_t serial = ++t.serial;
    for (int i = 0; i < 8; ++i)
        record->key[i] = static_cast<std::uint8_t>(serial >> (56 - 8 * i));
    auto placed = t.entries.try_emplace(std::string_view(record->text), Interned{record.get(), record});
    if (!placed.second) {
        // The other thread's record is returned and this one is dropped; its destructor finds an
        // entry naming another record and leaves that entry alone.
        if (auto existing = placed.first->second.weak.lock())
            return existing;
        // An expired record whose destructor has not removed it yet: replaced.
        t.entries.erase(placed.first);
        t.entries.emplace(std::string_view(record->text), Interned{record.get(), record});
    }
    return record;
}

} // namespace

detail::DistNameData::~DistNameData()
{
    // The intern table's entry goes with its record (not with a newer record of the text).
    auto& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.entries.find(std::string_view(text));
    // A record that lost the race in intern(), or that was replaced while expiring, has no entry
    // of its own to erase.
    if (it != t.entries.end() && it->second.record == this)
        t.entries.erase(it);
}

std::string detail::DistNameData::nameSlow() const
{
    // Rebuilt from the parent's name and this step.
    if (!parent)
        return text;
    const auto slash = text.rfind('/');
    // substr(slash) keeps the slash, so parent "A-1" and text "A-1/B-2" give "A-1/B-2".
    return parent->name() + text.substr(slash);
}

std::shared_ptr<detail::DistNameData const> detail::DistNameData::parentSlow() const
{
    // Invalid names have no parent, even when their text has a slash.
    if (!valid)
        return nullptr;
    const auto slash = text.rfind('/');
    if (slash == std::string::npos)
        return nullptr;
    return intern(boost::string_view(text).substr(0, slash));
}

DistName::DistName(std::string const& text) : data_(intern(text)) {}

boost::optional<DistName> DistName::make(std::string const& text)
{
    // Empty or unparsable text gives none rather than an invalid handle.
    if (text.empty())
        return boost::none;
    DistName name(text);
    if (!name.isValid())
        return boost::none;
    return name;
}

std::string DistName::getString() const
{
    return data_ ? data_->name() : std::string();
}

bool DistName::isValid() const
{
    return data_ && data_->valid;
}

ClassName DistName::getClassName() const
{
    return data_ ? data_->className : ClassName();
}

DistName DistName::getParent() const
{
    return data_ ? DistName(data_->parentRecord()) : DistName();
}

boost::optional<DistName> DistName::getFirstAncestor(ClassName const& className) const
{
    if (!data_)
        return boost::none;
    // Starts at the parent, so the name itself never matches; the nearest ancestor of the class
    // wins.
    for (auto r = data_->parentRecord(); r; r = r->parentRecord())
        if (r->className.areEqual(className))
            return DistName(r);
    return boost::none;
}

std::uint32_t DistName::getInstanceId() const
{
    return data_ ? data_->instanceId : 0;
}

bool DistName::isAtOrBelow(DistName const& ancestor) const
{
    if (!ancestor.data_)
        return false;
    // Includes the name itself and compares record addresses; a null this never enters the loop
    // and gives false.
    for (auto r = data_; r; r = r->parentRecord())
        if (r == ancestor.data_)
            return true;
    return false;
}

std::size_t DistName::depth() const
{
    std::size_t d = 0;
    // Follows the cached parent pointers: a null handle gives 0, and a root or an invalid name
    // gives 1.
    for (auto const* r = data_.get(); r; r = r->parent.get())
        ++d;
    return d;
}

std::size_t DistName::internedCount()
{
    auto& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.entries.size();
}

bool operator==(DistName const& a, DistName const& b)
{
    // Compares record identity, since the table hands out one live record per text; two null
    // handles are equal.
    return a.data() == b.data();
}

bool operator!=(DistName const& a, DistName const& b)
{
    return a.data() != b.data();
}

bool operator<(DistName const& a, DistName const& b)
{
    auto const* ra = a.data().get();
    auto const* rb = b.data().get();
    if (ra == rb)
        return false;
    // A null handle sorts before any record.
    if (!ra || !rb)
        return !ra;
    int c;
    // text is compared directly unless either record flags it as not cached, in which case name()
    // rebuilds it.
    if (!ra->textNotCached && !rb->textNotCached)
        c = ra->text.compare(rb->text);
    else
        c = ra->name().compare(rb->name());
    if (c != 0)
        return c < 0;
    // Equal text in distinct records is ordered by serial, earlier interning first.
    return std::memcmp(ra->key.data(), rb->key.data(), ra->key.size()) < 0;
}

std::ostream& operator<<(std::ostream& stream, DistName const& name)
{
    return stream << name.getString();
}

} // namespace mave
