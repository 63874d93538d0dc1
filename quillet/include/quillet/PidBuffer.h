#pragma once

#include "quillet/PppParams.h"

#include <atomic>
#include <functional>
#include <pthread.h>
#include <set>
#include <sys/types.h>

namespace quillet {

// The pid table: the pppd of each link, the rendezvous of its two ending events, and
// the order of the link's starts and stops.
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
// The main thread queues a link's starts and looks up its stops; start threads work
// through each link's starts in order (PppInterfaceAdapter):
//
//   start command --> queued                 (unlooked + 1; it keeps the stop count)
//   queued --looked at--> done: started, refused, given up or withdrawn (unlooked - 1)
//   queued --looked at, tty held--> waiting             (unlooked - 1, waiting)
//   waiting --looked at again--> done, or waiting on    (done: waiting over)
//   stop command: waits while a start is queued and not looked at, unless one waits,
//                 and while a spawn of the link is under way; then stops + 1, and the
//                 pid to hang up
//
// A start that finds a stop counted since it was queued, when looked at or about to
// spawn, is withdrawn: it spawns nothing. The stop does not wait for the starts queued
// behind a waiting one: they cannot run before it, and the stop withdraws them all.
//
// A process is filed as soon as its spawn returns; a lookup of a pid that no slot holds
// waits until the spawns under way when it looked have filed theirs, so that an event
// record written at once by a new pppd finds its link. Its end is marked before it is
// reaped, and a signal is sent only under the lock to a pid not marked so: once reaped,
// the pid may already belong to another process.
//
// Every access is made under one mutex (but reads of the stop counts), which no spawn
// holds; nothing is logged while it is held.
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

    // Look-ups.
    //
    // The link whose slot holds `pid`, one whose process still runs first; numLinks when
    // none (always for a pid of 0 or less).
    int getLinkNumber(const int& pid);
    // The bundle whose last IPCP report came from `pid`; numBundles when none.
    int getBundleId(int pid);
    Slot slot(int link);
    int bundlePid(int bundle);
    // True while the slot of `link` holds a pppd whose end has not been reaped: a start
    // of the link must not spawn another, which would take its place in the slot.
    bool holdsRunning(int link);

    // Filing a started pppd.
    //
    // Records a started pppd; false (nothing recorded) for a link outside the table.
    bool setPid(int link, int pid, int unit);
    // Runs `spawn` and records the pid it returns (when above 0) for `link` and `unit`;
    // until then lookups of an unknown pid, and the hang-up of the link, wait for it.
    // Links outside the table get the spawn only. The result is `spawn`'s, or 0 without a
    // spawn when `stopsSeen` is not -1 and the link has had a stop since stopCount said so.
    // Spawns of different links may run at the same time.
    pid_t spawnAndFile(int link, int unit, const std::function<pid_t()>& spawn, int stopsSeen = -1);

    // Starts and stops (the drawing above). Links outside the table have none.
    //
    // A start of `link` was queued / looked at (`waits`: its tty was held and it waits)
    // / a start that waited is done with.
    void startQueued(int link);
    void startLooked(int link, bool waits);
    void startWaitOver(int link);
    // How many stops `link` has had (0 outside the table). Without the table's lock: the
    // counts are atomic, and the start threads read them while the main loop counts.
    int stopCount(int link);
    // The stop command's look-up: once the starts before it are looked at, counts the
    // stop and gives the pid to hang up for `link`: -1 when the link has none, is outside
    // the table, or its process was already reaped. `recorded` gets the slot's pid all
    // the same.
    int pidToSignal(int link, int& recorded);
    // Sends `signal` to `pid` if a slot holds it and its end has not been reaped: 0 when
    // sent, ESRCH when the pid is no running pppd of the table, else kill's errno.
    int signalRunning(int pid, int signal);

    // Reports and ends (the rendezvous above).
    //
    // IPCP up or IPCP negotiation failure of `pid`: remembers it for the slot's bundle;
    // false when the pid is in no slot or the slot serves no bundle.
    bool noteIpcpReport(int pid);
    // The end of `pid` is about to be reaped: the link whose running process it was, or
    // numLinks when none. Once reaped the pid may name another process: the end is that
    // link's, whatever a look-up finds later.
    int markReaped(int pid);
    // One side of the restart rendezvous on the slot of `link`.
    Outcome removePid(int link, int pid, Side side);

private:
    static constexpr Slot freeSlot{-1, NO_EVENT, numBundles, false};

    // One link: its slot, and where its starts and stops stand.
    struct Link {
        Slot slot = freeSlot;
        bool spawning = false;     // a spawn of the link is under way
        std::atomic<int> stops{0}; // changed under the lock, read without it too
        int unlooked = 0;          // starts queued and not looked at yet
        bool waiting = false;      // the first start of the link waits for its tty
    };

    // The slot holding `pid`, or -1; with the lock held. A miss waits for the spawns
    // under way to be filed and looks once more.
    int findPid(int pid);

    pthread_mutex_t mutex;
    pthread_cond_t filed;  // a spawn was filed
    pthread_cond_t looked; // a queued start was looked at, or a wait is over
    Link links[numLinks];
    int bundlePids[numBundles];
    std::set<unsigned long> spawnsUnderWay;
    unsigned long lastSpawn = 0;
};

// The process-wide table. It is never destroyed: exit watchers of pppds that outlive a
// "stop" may still use it while the process ends.
PidBuffer& pidBuffer();

} // namespace quillet
