#pragma once

#include <optional>
#include <string>

// The packets of the trigger daemon (Hestrel), and the trigger events a command injects,
// read into the state they carry, apart from what the listener does about it.
//
// A packet is six blank-separated tokens, the third the trigger id and the sixth its
// state: "[EVENT] triggerId: t1 , state: 1" ("[STATE]" packets alike). The other tokens
// are not looked at.
namespace pellard::triggerevent {

struct TriggerState {
    std::string id;
    bool on = false;
};

// The state of one packet's text; none when it has fewer than six tokens: it carries no
// state (and must not reach the always-on routes through the empty id).
std::optional<TriggerState> decode(const char* text);

} // namespace pellard::triggerevent
