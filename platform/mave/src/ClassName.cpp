/*
 * Implements ClassName, a handle whose single 64-bit word holds either an odd inline word naming a
 * class-table entry or the address of a heap IntrusiveString that handles share through its atomic
 * count. Non-empty text is looked up in the table first, and a record is allocated only for text
 * the table lacks. Copying adds a holder; clear() drops one and frees the record with the last
 * holder. set() needs an inline word in place, so every overwrite goes through clear() first.
 */
#include "mave/ClassName.h"

#include "mave/ClassRegistry.h"
#include "mave/detail/LoggerStream.h"

// The handle's invariant checks stay in every build type.
#undef NDEBUG
#include <assert.h>

namespace mave {

namespace {
// Records alive on the heap: raised when one is made, lowered when its last holder frees it;
// liveRecords() reads it.
std::atomic<std::uint64_t> liveRecordCount{0};
char const* const classNameHeader = MAVE_HEADER_PATH("mave/ClassName");
char const* const setFunction = "void mave::ClassName::ClassNameData::set(const mave::ClassName::ClassNameData&)";
} // namespace

void ClassName::ClassNameData::set(ClassNameData const& other)
{
    // The handle must hold an inline word here, because a record it held would lose a count;
    // callers clear() first.
    if (!isKnown())
        __assert_fail("isKnown()", classNameHeader, 199, setFunction);
    word_ = other.word_;
    // Only a record word (neither inline nor 0) gains a holder; the record's count counts handles.
    if (!isKnown() && word_ != 0) {
        record()->count.fetch_add(1, std::memory_order_relaxed);
        if (isKnown())
            __assert_fail("!isKnown()", classNameHeader, 208, setFunction);
    }
}

void ClassName::ClassNameData::clear()
{
    if (!isKnown()) {
        if (word_ != 0) {
            IntrusiveString* r = record();
            // fetch_sub returns the count before the drop, so 1 means this handle was the last
            // holder.
            if (r->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                delete r;
                liveRecordCount.fetch_sub(1, std::memory_order_relaxed);
            }
        }
        // 1 is the empty inline word, which leaves the handle ready for set().
        word_ = 1;
    }
}

ClassName::ClassName(boost::string_view text)
{
    std::size_t index;
    if (text.empty())
        return;
    if (detail::findClass(text, index)) {
        // Table index 0 becomes word 3 and index 4 word 11; getString() undoes this with (word >>
        // 1) - 1.
        ClassNameData inlineWord((static_cast<std::uint64_t>(index + 1) << 1) | 1u);
        data_.set(inlineWord);
        return;
    }
    auto* record = new IntrusiveString{{1}, std::string(text.data(), text.size())};
    liveRecordCount.fetch_add(1, std::memory_order_relaxed);
    // The new record starts with the count of this handle.
    data_.adopt(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(record)));
}

ClassName::ClassName(ClassName const& other)
{
    data_.set(other.data_);
}

ClassName& ClassName::operator=(ClassName const& other)
{
    // Self-assignment must be skipped, because clear() would reset other's word before set() reads
    // it; an equal word needs no change.
    if (this != &other && data_.word() != other.data_.word()) {
        data_.clear();
        data_.set(other.data_);
    }
    return *this;
}

ClassName ClassName::fromIndex(std::size_t index)
{
    return ClassName(TableIndex{index});
}

boost::string_view ClassName::getString() const
{
    const std::uint64_t word = data_.word();
    if (data_.isKnown())
        return word <= 1 ? boost::string_view() : detail::classText(static_cast<std::size_t>((word >> 1) - 1));
    if (word == 0)
        return boost::string_view();
    auto const& text = data_.record()->text;
    return boost::string_view(text.data(), text.size());
}

int ClassName::cmp(ClassName const& other) const
{
    const std::uint64_t a = data_.word(), b = other.data_.word();
    if (a == b)
        return 0;
    // Inline words are in text order (the table is sorted; the empty one is least).
    if (data_.isKnown() && other.data_.isKnown())
        return a < b ? -1 : 1;
    // An inline word against a record, or two records, compares by text.
    return getString().compare(other.getString());
}

bool ClassName::areEqual(ClassName const& other) const
{
    return cmp(other) == 0;
}

ClassName::operator std::string() const
{
    auto s = getString();
    return std::string(s.data(), s.size());
}

std::uint32_t ClassName::useCount() const
{
    auto* r = data_.record();
    // 0 when record() gives no record.
    return r ? r->count.load() : 0;
}

std::uint64_t ClassName::liveRecords()
{
    return liveRecordCount.load();
}

bool operator<(ClassName const& a, ClassName const& b)
{
    return a.cmp(b) < 0;
}

bool operator!=(ClassName const& a, ClassName const& b)
{
    return !a.areEqual(b);
}

bool operator==(ClassName const& a, ClassName const& b)
{
    return a.areEqual(b);
}

std::ostream& operator<<(std::ostream& stream, ClassName const& name)
{
    // As a string is written: width, fill and adjustment, and the width goes back to 0.
    return stream << name.getString();
}

std::string operator+(std::string const& s, ClassName const& c)
{
    auto text = c.getString();
    return s + std::string(text.data(), text.size());
}

std::string operator+(ClassName const& c, char const* s)
{
    return static_cast<std::string>(c) + s;
}

namespace detail {
ClassEntry const* classEntry(ClassName const& name)
{
    std::size_t index;
    // Text missing from the class table gives nullptr.
    return findClass(name.getString(), index) ? classEntry(index) : nullptr;
}
} // namespace detail

} // namespace mave
