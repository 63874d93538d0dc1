/*
 * Loads an ini file whole and cuts it into blocks at the section headers inih would see, so that
 * each block can be parsed alone. IniLines then feeds a block to inih line by line, as fgets
 * would, and notes lines that may open a section. load must come first. Then either blocks(), or
 * cuttable() followed by blockAt() at 0 and at each block's end, walks the text.
 */
#include "IniText.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellard {

bool IniText::load(const std::string& path)
{
    bytes_.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Read straight into place, sized by the file (grown when it is not a plain file).
    struct stat st {};
    // One byte beyond the reported size lets the read that returns 0 confirm the end without
    // growing; e.g. a 10-byte file gets capacity 11, reads 10 bytes, then reads 0.
    size_t capacity = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536;
    bool ok = true;
    size_t length = 0;
    for (;;) {
        // An unsized source such as /dev/zero starts at 65536 and doubles until it passes the
        // limit; load then fails, keeping the bytes read so far.
        if (capacity > limit + 1) {
            ok = false;
            break;
        }
        bytes_.resize(capacity);
        const ssize_t n = ::read(fd, &bytes_[length], capacity - length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        if (n == 0)
            break;
        length += static_cast<size_t>(n);
        // A full buffer means the file may hold more than its reported size.
        if (length == capacity)
            capacity *= 2;
    }
    ::close(fd);
    bytes_.resize(length);
    return ok;
}

size_t IniText::sectionsAtMost() const
{
    return static_cast<size_t>(std::count(bytes_.begin(), bytes_.end(), '['));
}

namespace {

// Does a line of the run, its newline included, not fit inih's line buffer?
bool longLine(const char* data, size_t size)
{
    for (size_t lineStart = 0; lineStart < size;) {
        const void* newline = std::memchr(data + lineStart, '\n', size - lineStart);
        const size_t next = newline != nullptr ? static_cast<const char*>(newline) - data + 1 : size;
        if (next - lineStart > IniText::lineBuffer - 1)
            return true;
        lineStart = next;
    }
    return false;
}

} // namespace

void IniText::blocks(std::vector<Block>& out)
{
    out.clear();
    if (!cuttable())
        return;
    if (bytes_.empty()) {
        // Empty text still yields one block, of length 0.
        out.push_back({0, 0});
        return;
    }
    Block block{};
    for (size_t at = 0; at < bytes_.size(); at += block.length) {
        if (!blockAt(at, block)) {
            // One long line anywhere empties the whole result.
            out.clear();
            return;
        }
        out.push_back(block);
    }
}

bool IniText::cuttable() const
{
    return std::memchr(bytes_.data(), '\0', bytes_.size()) == nullptr;
}

bool IniText::blockEndsAt(size_t offset) const
{
    const char* data = bytes_.data();
    const size_t size = bytes_.size();
    if (offset >= size)
        return offset == size;
    // Offset 0 is never a block end, because the first block starts there.
    if (offset == 0 || data[offset] != '[' || data[offset - 1] != '\n')
        return false;
    // inih takes the line as a header when a "]" comes before any inline comment (a ";"
    // after white space) and the line's end.
    for (size_t i = offset + 1; i < size && data[i] != '\n'; ++i) {
        if (data[i] == ']')
            return true;
        // E.g. "[a ;x]" stops at the ";" and is no header, while "[a;b]" and "[a] ;x" are headers.
        if (data[i] == ';' && std::isspace(static_cast<unsigned char>(data[i - 1])) != 0)
            return false;
    }
    return false;
}

bool IniText::blockAt(size_t offset, Block& block) const
{
    const char* data = bytes_.data();
    const size_t size = bytes_.size();
    size_t end = size;
    // The search starts past `offset`, so a header at the block's own start does not end the
    // block.
    for (const char* at = static_cast<const char*>(std::memchr(data + offset + 1, '[', size - offset - 1));
         at != nullptr; at = static_cast<const char*>(std::memchr(at + 1, '[', size - (at + 1 - data)))) {
        if (blockEndsAt(at - data)) {
            end = at - data;
            break;
        }
    }
    // Only a block longer than the line limit can hold a long line, so shorter blocks skip the
    // line scan.
    if (end - offset > lineBuffer - 1 && longLine(data + offset, end - offset))
        return false;
    block = {static_cast<uint32_t>(offset), static_cast<uint32_t>(end - offset)};
    return true;
}

char* IniLines::read(char* out, int num, void* stream)
{
    auto* lines = static_cast<IniLines*>(stream);
    if (num < 2 || lines->next >= lines->size)
        return nullptr;
    const size_t left = lines->size - lines->next;
    // With num 200, at most 199 bytes go out per call, leaving room for the NUL.
    const size_t most = std::min(left, static_cast<size_t>(num - 1));
    const char* start = lines->data + lines->next;
    const void* newline = std::memchr(start, '\n', most);
    const size_t length = newline != nullptr ? static_cast<const char*>(newline) - start + 1 : most;
    std::memcpy(out, start, length);
    out[length] = '\0';
    size_t first = 0;
    // A byte-order mark counts only at the very start of the file's first block.
    if (lines->fileStart && lines->next == 0 && length >= 3 && std::memcmp(out, "\xEF\xBB\xBF", 3) == 0)
        first = 3;
    while (first < length && std::isspace(static_cast<unsigned char>(out[first])))
        ++first;
    if (first < length && out[first] == '[')
        lines->headerRead = true;
    lines->next += length;
    return out;
}

} // namespace pellard
