#pragma once

#include "quillet/PppParams.h"

#include <functional>
#include <pthread.h>
#include <sys/types.h>

namespace quillet {

// The pid table: the pppd of each link and the rendezvous of its two ending events.
//
// A link's restart needs both the plugin's LCP-down event and the end of the pppd
// process; they come from different threads in either order:
//
//   {-1, NO_EVENT, 16} --start--> {pid, NO_EVENT, unit}
//        {pid, NO_EVENT} --LCP down--> {pid, LCP_DOWN_SEEN} --process end--> freed + restart
//        {pid, NO_EVENT} --process end--> {pid, PROCESS_ENDED} --LCP down--> freed + restart
//
// A second LCP down without a process end stays in LCP_DOWN_SEEN. A start keeps the
// state an earlier pppd of the link left.
//
// A process is filed under the same lock that covers its spawn, so no lookup of its
// event records can come between the two. Its end is marked before it is reaped, and a
// signal is sent only under the lock to a pid not marked so: once reaped, the pid may
// already belong to another process.
//
// Every access is made under one mutex; nothing is logged while it is held.
class PidBuffer {
public:
    enum SlotState { LCP_DOWN_SEEN = 1, PROCESS_ENDED = 4, NO_EVENT = 5 };
    enum class Side { ProcessEnd, LcpDown };
    enum class Outcome {
        Freed,     // both events seen: slot freed, the link is to be restarted
        Waiting,   // first of the two events: state set, nothing else
        NotHolder, // the slot no longer holds this pid: nothing changed
    };
    struct Slot {
        int pid;
        int state;
        int bundleId;
        bool reaped;
    };

    PidBuffer();
    ~PidBuffer();
    PidBuffer(const PidBuffer&) = delete;
    PidBuffer& operator=(const PidBuffer&) = delete;

    // The link whose slot holds `pid`; numLinks when none (always for a pid of 0 or less).
    int getLinkNumber(const int& pid);
    // The bundle whose last IPCP report came from `pid`; numBundles when none.
    int getBundleId(int pid);

    // Records a started pppd; false (nothing recorded) for a link outside the table.
    bool setPid(int link, int pid, int unit);
    // Runs `spawn` and records the pid it returns (when above 0) for `link` and `unit`,
    // all under the lock: lookups of the new process wait until it is filed. Links
    // outside the table get the spawn only. The result is `spawn`'s, or 0 without a spawn
    // when `stopsSeen` is not -1 and the link has had a stop since stopCount said so.
    pid_t spawnAndFile(int link, int unit, const std::function<pid_t()>& spawn, int stopsSeen = -1);
    // The pid to hang up for `link`: -1 when the link has none, is outside the table, or
    // its process was already reaped. `recorded` gets the slot's pid all the same. It is
    // the stop command's look-up, and counts the stop.
    int pidToSignal(int link, int& recorded);
    // How many stops `link` has had (0 outside the table).
    int stopCount(int link);
    // Sends `signal` to `pid` if a slot holds it and its end has not been reaped: 0 when
    // sent, ESRCH when the pid is no running pppd of the table, else kill's errno.
    int signalRunning(int pid, int signal);
    // IPCP up or IPCP negotiation failure of `pid`: remembers it for the slot's bundle;
    // false when the pid is in no slot or the slot serves no bundle.
    bool noteIpcpReport(int pid);
    // The end of `pid` is about to be reaped; false when no slot holds it.
    bool markReaped(int pid);
    // One side of the restart rendezvous on the slot of `link`.
    Outcome removePid(int link, int pid, Side side);

    Slot slot(int link);
    int bundlePid(int bundle);

private:
    static constexpr Slot freeSlot{-1, NO_EVENT, numBundles, false};

    pthread_mutex_t mutex;
    Slot slots[numLinks];
    int stops[numLinks];
    int bundlePids[numBundles];
};

// The process-wide table. It is never destroyed: exit watchers of pppds that outlive a
// "stop" may still use it while the process ends.
PidBuffer& pidBuffer();

} // namespace quillet
