#include "pellard/TriggerEvent.h"

#include <cstdlib>
#include <sstream>

namespace pellard::triggerevent {

namespace {

// A state token is a number, non-zero for on; anything else is off.
bool stateOf(const std::string& token)
{
    return std::strtol(token.c_str(), nullptr, 10) != 0;
}

} // namespace

std::optional<TriggerState> decode(const char* text)
{
    std::istringstream in(text);
    std::string tokens[6];
    for (auto& token : tokens)
        if (!(in >> token))
            return std::nullopt;
    return TriggerState{tokens[2], stateOf(tokens[5])};
}

} // namespace pellard::triggerevent
