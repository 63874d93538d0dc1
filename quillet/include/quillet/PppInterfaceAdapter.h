#pragma once

#include "quillet/PppParams.h"

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace quillet {

// Starts one pppd per link: writes the link's option file, builds the argument vector,
// waits (bounded) until the link's tty is no longer locked, then spawns pppd and files
// it in the pid table under one lock.
// One process-wide instance; used from the main thread.
class PppInterfaceAdapter {
public:
    // Results of startPppd.
    enum StartResult {
        STARTED = 0,
        FORK_FAILED = 1,
        OPTION_FILE_FAILED = 2,
        INVALID_LINK = 3,
        TTY_LOCKED = 4, // the lock file stayed past lockWait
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

    // StartResult; `*pid` is the child's pid, or -1 when nothing was started.
    int startPppd(ppp_link_info_t* info, int* pid);
    // The pppd argument vector; waits for the tty lock and writes the option file.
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
};

} // namespace quillet
