#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pellard {

// An ini file in memory, and the line reader that hands it to inih's ini_parse_stream.
class IniText {
public:
    // Far beyond any configuration; a path such as /dev/zero must not fill the memory.
    static constexpr size_t limit = 64u << 20;
    // inih's line buffer: it reads at most this many bytes less one as one line.
    static constexpr size_t lineBuffer = 200;

    // Reads the whole file; false when it cannot be read or is beyond the limit.
    bool load(const std::string& path);
    const std::string& bytes() const { return bytes_; }
    std::string take() { return std::move(bytes_); }

    // At most the number of sections: every header line holds a "[".
    size_t sectionsAtMost() const;

    // Where the text falls into blocks that inih reads alone exactly as it reads them
    // within the whole text: the first from the start of the file,
    // each further one from a line that inih takes as a section header (a "[" in the
    // first column and a "]" before any inline comment). A block starting at a header
    // starts inih afresh, as the header does within the file: section named, no key to
    // continue. Empty when the text cannot be cut so: when a line is longer than inih's
    // line buffer (inih reads it in pieces of its own) or the text holds a NUL byte.
    struct Block {
        uint32_t offset;
        uint32_t length;
    };
    // Into `out`, emptied first.
    void blocks(std::vector<Block>& out);

    // One block at a time, as blocks() cuts them, for a reading that takes most blocks
    // over from the last one unchanged and so need not cut the whole text
    // (pellard_reload_bench: a reload within 0.05 of a start). False when blocks() would
    // not cut the text: a NUL byte in it...
    bool cuttable() const;
    // ...or a line of the block at `offset` (0 or where a block ends) too long.
    bool blockAt(size_t offset, Block& block) const;
    // Does a block end at `offset`: the text's end, or a section header's line?
    bool blockEndsAt(size_t offset) const;

private:
    std::string bytes_;
};

// Lines of a run of bytes handed to inih as fgets(3) would hand them (up to a newline
// or num - 1 bytes, NUL bytes included), without the locking and copying of a FILE.
struct IniLines {
    IniLines(const char* data, size_t size, bool fileStart) : data(data), size(size), fileStart(fileStart) {}

    // The ini_reader of ini_parse_stream; `stream` is an IniLines.
    static char* read(char* out, int num, void* stream);

    const char* data;
    size_t size;
    size_t next = 0;
    // The run begins the file: its first line may start with a byte-order mark.
    bool fileStart;
    // Set when a line handed over may be a section header: after blanks (and, at the
    // file's start, a byte-order mark) it begins with "[". The reader's user clears it.
    bool headerRead = false;
};

} // namespace pellard
