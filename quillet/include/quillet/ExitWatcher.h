#pragma once

#include "quillet/PidBuffer.h"

#include <string>

namespace quillet {

// Files a started pppd for `link` and `unit` in the pid table (logged when the link is
// outside it) and has its end watched by the one exit-watcher thread: the end is one
// half of the link's restart rendezvous, and the rendezvous complete sends the restart
// request. Any thread.
void watchPppd(int pid, int link, int unit);

// One side of the restart rendezvous of `link` for its pppd `pid`: the first side seen
// is logged, the second frees the slot and sends the restart request. Any thread.
void restartRendezvous(int link, int pid, PidBuffer::Side side);

// The restart request for a link, 256 bytes.
std::string encodeRestartPppd(int link);

} // namespace quillet
