// Distinguished names taken apart as text: any bytes, as channel, device and cell texts
// arrive from requests and calculators. The views returned lie inside the text, parents
// and ancestors end at a step boundary, and on valid names the instance number is the
// model's own.
#include "Common/ModelTree.h"
#include "Common/NameText.h"

#include "plinth/UlmoSysLog.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

bool inside(boost::string_view part, std::string const& text)
{
    return part.empty() || (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static const bool quiet = (plinth::setLogWriter([](int, char const*) {}), true);
    (void)quiet;
    // Two bytes give the length of the name; the rest is a class to look for.
    if (size < 2)
        return 0;
    const std::size_t length = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
    char const* bytes = reinterpret_cast<char const*>(data) + 2;
    const std::string text(bytes, length);
    const std::string cls(bytes + length, size - 2 - length);

    const unsigned id = tessel::getInstanceId(text);
    const auto parent = tessel::getParent(text);
    const auto className = tessel::getClass(text);
    const auto ancestor = tessel::getAncestor(boost::string_view(text), boost::string_view(cls));
    if (!inside(parent, text) || !inside(className, text) || !inside(ancestor, text))
        __builtin_trap();
    if (!parent.empty() && (parent.data() != text.data() || text[parent.size()] != '/'))
        __builtin_trap();
    if (!ancestor.empty()) {
        if (ancestor.data() != text.data() || ancestor.size() >= text.size() || text[ancestor.size()] != '/')
            __builtin_trap();
        if (tessel::getClass(ancestor) != cls)
            __builtin_trap();
        if (!tessel::common::hasAncestor(text, std::string(ancestor.data(), ancestor.size())))
            __builtin_trap();
    }
    if (tessel::getAncestor(text, cls) != std::string(ancestor.data(), ancestor.size()))
        __builtin_trap();
    if (!text.empty() && text.size() <= mave::DistName::maxLength) {
        const mave::DistName name(text);
        if (name.isValid() && name.getInstanceId() != id)
            __builtin_trap();
        if (name.isValid() && !name.getParent().empty() && name.getParent().getString() != parent)
            __builtin_trap();
    }
    return 0;
}
