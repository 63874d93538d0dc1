#pragma once

#include "quillet/PppParams.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace quillet {

// Starts one pppd per link: builds the argument vector, waits until the link's tty is
// free, then writes the option file, spawns pppd and files it in the pid table, and has
// its end watched.
//
// startPppd builds the argument vector and queues the rest: a few start threads spawn
// the pppds of different links side by side while the main loop goes on, each link's
// starts in the order they came. (A spawn waits until its pppd has been exec'd: one after
// the other, the main loop would wait for all of them.) The tty is held while a running
// process locks it, and while the link's pppd has not ended (before it has taken the
// lock, too); a lock whose owner (the pid in it, as pppd writes it) no longer runs is
// stale and does not delay a start. A start whose tty is held waits, and the later starts
// of its link behind it; it is looked at again every lockPoll, at most lockWait, and
// writes nothing before its wait is over. A stop of the link withdraws it and those
// behind it at once; otherwise the stop's look-up of the pid table waits until the
// starts queued before it have been looked at, so that it finds what they started. A
// start that fails, or throws, is logged once and done with.
// One process-wide instance; startPppd is called from the main thread.
class PppInterfaceAdapter {
public:
    // Results of startPppd.
    enum StartResult {
        STARTED = 0, // with *pid -1: queued; a start thread files and watches the pppd
        FORK_FAILED = 1,
        OPTION_FILE_FAILED = 2,
        INVALID_LINK = 3,
        TTY_LOCKED = 4, // held, and no start thread to wait in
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
    int writeOptionFile(ppp_link_info_t& info);
    // The option file, then spawn and filing (see PidBuffer::spawnAndFile for
    // `stopsSeen`).
    int launch(ppp_link_info_t& info, const std::vector<std::string>& argv, int* pid, int stopsSeen = -1);

    // The queued starts and the threads that work through them: a few, so that the
    // spawns of different links overlap (each waits until its pppd has been exec'd).
    class Starter {
    public:
        static Starter& instance();
        // False when no thread could be started.
        bool add(const ppp_link_info_t& info, const std::vector<std::string>& argv);

    private:
        static constexpr int workers = 4;
        using Clock = std::chrono::steady_clock;
        struct Job {
            ppp_link_info_t info;
            std::vector<std::string> argv;
            int stopsSeen;
            bool working;               // a thread has it
            bool looked;                // its tty was found held: it waits
            Clock::time_point deadline; // counted from when it is the first of its link
            Clock::time_point nextLook; // while it waits
            unsigned long id;
        };
        static void* body(void* self);
        [[noreturn]] void run();
        // The first job of a link that is free and due to be worked on; else nullptr, and
        // `next` when one will be due.
        Job* due(Clock::time_point now, Clock::time_point& next);
        // True when the start is done with (started, refused or withdrawn); false when its
        // tty is still held and it waits.
        bool work(const Job& job);
        // work(), and true with one log line when it throws.
        bool attempt(const Job& job) noexcept;

        std::mutex mutex_;
        std::condition_variable changed_;
        std::list<Job> jobs_;
        unsigned long lastId_ = 0;
        int threads_ = 0;
    };
};

} // namespace quillet
