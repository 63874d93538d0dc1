#pragma once

#include "quillet/PppParams.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace quillet {

// Starts one pppd per link: builds the argument vector, waits until the link's tty is no
// longer locked, writes the option file, then spawns pppd and files it in the pid table
// under one lock.
//
// A lock whose owner (the pid in it, as pppd writes it) no longer runs is stale and does
// not delay the start. A start whose tty a running process holds waits in a thread of
// its own, behind any earlier waiting start of its link, at most lockWait, so that the
// main loop goes on meanwhile; a stop command of the link withdraws it.
// One process-wide instance; startPppd is called from the main thread.
class PppInterfaceAdapter {
public:
    // Results of startPppd.
    enum StartResult {
        STARTED = 0, // with *pid -1: waiting for the tty; the waiter files and watches it
        FORK_FAILED = 1,
        OPTION_FILE_FAILED = 2,
        INVALID_LINK = 3,
        TTY_LOCKED = 4, // the start cannot wait (no thread for it)
    };

    // Where pppd and its files live. Fixed for the daemon; fuzzers point them elsewhere.
    struct Paths {
        std::string pppd = "/opt/kelm/bin/pppd";
        std::string tty = "/dev/llp_tty";
        std::string options = "/opt/kelm/etc/ppp/options";
        std::string plugin = "/usr/lib64/ppp_alarm.so";
        std::string logfile = "/tmp/pppd";
        std::string lock = "/var/lock/LCK..llp_tty";
        std::chrono::milliseconds lockWait{10000};
        std::chrono::milliseconds lockPoll{20};
    };
    static Paths& paths();

    static PppInterfaceAdapter* iSelf;
    // The process-wide instance, created on first use.
    static PppInterfaceAdapter* instance();

    virtual ~PppInterfaceAdapter() = default;

    // StartResult; `*pid` is the child's pid, or -1 when nothing was started (yet).
    int startPppd(ppp_link_info_t* info, int* pid);
    // The pppd argument vector; INVALID_LINK for a negative link number.
    int getCmdStr(ppp_link_info_t* info, std::vector<std::string>& argv);
    // The option file's lines; always 0.
    int getParamsStr(ppp_link_info_t* info, std::ostringstream& params);
    // 0, or OPTION_FILE_FAILED (logged).
    int createOptionFile(std::ostringstream& params, const int& link);
    // "a.b.c.d", most significant byte first.
    static std::string extractIpAddr(uint32_t address);

    // SIGHUP to a pppd of the pid table; true when sent or the process is gone (a pid no
    // slot holds, or one whose end was reaped, is gone). A pid of 0 or less: false.
    bool sendSighup(int pid);
    // Signal, then SIGTERM, then SIGKILL until the process is gone.
    bool terminateProcess(int pid, int signal);

    static std::string optionFilePath(int link);
    static std::string lockFilePath(int link);

private:
    enum class Tty { Free, Stale, Held };
    // The state of the tty's lock file; `owner` gets the pid it names (0: none).
    static Tty ttyLock(int link, int& owner);
    static void logStale(int link, int owner);
    // Option file, then spawn and filing (see PidBuffer::spawnAndFile for `stopsSeen`).
    int launch(ppp_link_info_t& info, const std::vector<std::string>& argv, int* pid, int stopsSeen = -1);

    // The starts that wait for their tty, in arrival order, and the thread that looks at
    // the first of each link every lockPoll. Created with the first such start.
    class TtyWaiter {
    public:
        static TtyWaiter& instance();
        bool hasWaiting(int link);
        // False when the thread could not be started.
        bool add(const ppp_link_info_t& info, const std::vector<std::string>& argv);

    private:
        using Clock = std::chrono::steady_clock;
        struct Waiting {
            ppp_link_info_t info;
            std::vector<std::string> argv;
            int stopsSeen;
            Clock::time_point deadline; // once it is the first of its link
            unsigned long id;
        };
        static void* body(void* self);
        void run();
        // True when the start is done with: started, refused or withdrawn.
        bool tryStart(Waiting& w);
        void done(unsigned long id);

        std::mutex mutex_;
        std::condition_variable changed_;
        std::deque<Waiting> waiting_;
        unsigned long lastId_ = 0;
        bool started_ = false;
    };
};

} // namespace quillet
