#include "IniText.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellard {

bool IniText::load(const std::string& path, std::string room)
{
    bytes_ = std::move(room);
    bytes_.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Read straight into place, sized by the file (grown when it is not a plain file).
    struct stat st {};
    size_t capacity = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536;
    bool ok = true;
    size_t length = 0;
    for (;;) {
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

// Is the line (without its newline) one that inih takes as a section header when it
// starts in the first column? inih looks for the "]" and stops at an inline comment: a
// ";" after white space.
bool headerLine(const char* line, size_t length)
{
    if (length == 0 || line[0] != '[')
        return false;
    bool afterSpace = false;
    for (size_t i = 1; i < length; ++i) {
        const char c = line[i];
        if (c == ']')
            return true;
        if (afterSpace && c == ';')
            return false;
        afterSpace = std::isspace(static_cast<unsigned char>(c)) != 0;
    }
    return false;
}

} // namespace

void IniText::blocks(std::vector<Block>& out) const
{
    out.clear();
    if (std::memchr(bytes_.data(), '\0', bytes_.size()) != nullptr)
        return;
    size_t blockStart = 0;
    for (size_t lineStart = 0; lineStart < bytes_.size();) {
        const void* newline = std::memchr(bytes_.data() + lineStart, '\n', bytes_.size() - lineStart);
        const size_t end = newline != nullptr ? static_cast<const char*>(newline) - bytes_.data() : bytes_.size();
        const size_t next = newline != nullptr ? end + 1 : end;
        if (next - lineStart > lineBuffer - 1) {
            out.clear();
            return;
        }
        if (lineStart != 0 && headerLine(bytes_.data() + lineStart, end - lineStart)) {
            out.push_back({static_cast<uint32_t>(blockStart), static_cast<uint32_t>(lineStart - blockStart)});
            blockStart = lineStart;
        }
        lineStart = next;
    }
    out.push_back({static_cast<uint32_t>(blockStart), static_cast<uint32_t>(bytes_.size() - blockStart)});
}

char* IniLines::read(char* out, int num, void* stream)
{
    auto* lines = static_cast<IniLines*>(stream);
    if (num < 2 || lines->next >= lines->size)
        return nullptr;
    const size_t left = lines->size - lines->next;
    const size_t most = std::min(left, static_cast<size_t>(num - 1));
    const char* start = lines->data + lines->next;
    const void* newline = std::memchr(start, '\n', most);
    const size_t length = newline != nullptr ? static_cast<const char*>(newline) - start + 1 : most;
    std::memcpy(out, start, length);
    out[length] = '\0';
    size_t first = 0;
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
