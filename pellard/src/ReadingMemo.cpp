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

} // namespace pellard
