#include "ReadingMemo.h"

namespace pellard {

bool spanOf(std::string_view block, const std::string& text, Span& span)
{
    const size_t at = block.find(text);
    if (at == std::string_view::npos || at + text.size() > BlockOutcome::blockLimit)
        return false;
    span = {static_cast<uint16_t>(at), static_cast<uint16_t>(text.size())};
    return true;
}

bool ReadingMemo::follow(const IniText& now, std::vector<uint32_t>& from)
{
    cut.clear();
    from.clear();
    if (!now.cuttable())
        return false;
    const std::string& bytes = now.bytes();
    const size_t size = bytes.size();
    cut.reserve(blocks.size() + 1);
    from.reserve(blocks.size() + 1);
    const auto cutAfresh = [&](size_t at) {
        IniText::Block block{};
        if (!now.blockAt(at, block))
            return false;
        cut.push_back(block);
        from.push_back(fresh);
        return true;
    };
    size_t old = 0;
    // The last block of `cut` was taken over, and that a block ends after it is not yet
    // known; `pendingOld`: `old` before it was taken.
    bool pending = false;
    size_t pendingOld = 0;
    for (size_t at = 0; at < size;) {
        size_t k = old;
        for (; k < blocks.size() && k < old + 4; ++k) {
            const size_t length = blocks[k].length;
            if (length != 0 && length <= size - at &&
                std::memcmp(text.data() + blocks[k].offset, bytes.data() + at, length) == 0)
                break;
        }
        const bool match = k < blocks.size() && k < old + 4;
        // A block of the last reading that does not begin the text begins with a header
        // line: found after a newline, it shows that a block ends before it, and the
        // header line need not be looked at again.
        if (pending && !(match && blocks[k].offset != 0 && bytes[at - 1] == '\n') && !now.blockEndsAt(at)) {
            // The block taken over runs on in this text: it is cut afresh.
            at = cut.back().offset;
            old = pendingOld;
            cut.pop_back();
            from.pop_back();
            pending = false;
            if (!cutAfresh(at))
                break;
            at += cut.back().length;
            continue;
        }
        pending = false;
        if (match) {
            cut.push_back({static_cast<uint32_t>(at), blocks[k].length});
            from.push_back(static_cast<uint32_t>(k));
            pending = true;
            pendingOld = old;
            old = k + 1;
            at += blocks[k].length;
            continue;
        }
        if (!cutAfresh(at))
            break;
        at += cut.back().length;
    }
    if (cut.empty() || cut.back().offset + cut.back().length != size) {
        cut.clear();
        from.clear();
        return false;
    }
    return true;
}

} // namespace pellard
