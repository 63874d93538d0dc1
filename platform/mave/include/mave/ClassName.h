#pragma once

#include <boost/utility/string_view.hpp>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

namespace mave {

// Name of an MO class, one machine word. A word with low bit 1 is an inline value: 1 is
// the empty name, ((i + 1) << 1) | 1 the class at index i of the generated class table,
// copied and dropped without touching shared memory. A word with low bit 0 points to a
// counted record of the text (a name that is not in the table), freed with its last handle.
// Class names order by their text; the table is sorted, so inline names compare by index.
class ClassName {
public:
    struct IntrusiveString {
        std::atomic<std::uint32_t> count;
        std::string text;
    };

    class ClassNameData {
    public:
        ClassNameData() = default;
        constexpr explicit ClassNameData(std::uint64_t word) : word_(word) {}
        ClassNameData(ClassNameData const&) = delete;
        ClassNameData& operator=(ClassNameData const&) = delete;
        ~ClassNameData() { clear(); }

        bool isKnown() const { return (word_ & 1u) != 0; }
        std::uint64_t word() const { return word_; }
        IntrusiveString* record() const
        {
            return isKnown() ? nullptr : reinterpret_cast<IntrusiveString*>(static_cast<std::uintptr_t>(word_));
        }
        void set(ClassNameData const& other);
        void clear();
        // Takes a word whose reference is already counted for this handle.
        void adopt(std::uint64_t word)
        {
            clear();
            word_ = word;
        }

    private:
        std::uint64_t word_ = 1;
    };

    // Index of a class in the generated class table.
    struct TableIndex {
        std::size_t value;
    };

    ClassName() = default;
    // The inline name of a class of the table, made at compile time: the class constants
    // are built this way, so a static initialiser anywhere may copy them.
    constexpr explicit ClassName(TableIndex index) : data_((static_cast<std::uint64_t>(index.value + 1) << 1) | 1u) {}
    // The class of that text: inline when the table has it, else a new counted record.
    explicit ClassName(boost::string_view text);
    ClassName(ClassName const& other);
    ClassName& operator=(ClassName const& other);
    ~ClassName() = default;

    static ClassName fromIndex(std::size_t index);

    boost::string_view getString() const;
    int cmp(ClassName const& other) const;
    bool areEqual(ClassName const& other) const;
    bool empty() const { return getString().empty(); }
    operator std::string() const;

    ClassNameData const& data() const { return data_; }
    // Handles sharing the counted record (0 for inline values).
    std::uint32_t useCount() const;
    // Counted records alive in the process (for tests of the counting).
    static std::uint64_t liveRecords();

private:
    ClassNameData data_;
};

bool operator<(ClassName const& a, ClassName const& b);
bool operator!=(ClassName const& a, ClassName const& b);
bool operator==(ClassName const& a, ClassName const& b);
std::ostream& operator<<(std::ostream& stream, ClassName const& name);
std::string operator+(std::string const& s, ClassName const& c);
std::string operator+(ClassName const& c, char const* s);

namespace detail {
// The generated class table: texts by index, sorted; lookup by text.
std::size_t classCount();
boost::string_view classText(std::size_t index);
bool findClass(boost::string_view text, std::size_t& index);
} // namespace detail

} // namespace mave
