#include "daemon/Daemon.h"
#include "daemon/Utility.h"
#include "pellard/PellardDaemonBuilder.h"

#include <csignal>
#include <malloc.h>
#include <string>

int main(int argc, char** argv)
{
    // pellard reads its large file again at each reload: memory it frees is kept for
    // the next reading (large blocks too), not given back to the system to be faulted
    // in again page by page.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    for (const int sig : {SIGINT, SIGABRT, SIGTERM, SIGSEGV, SIGILL, SIGFPE})
        signal(sig, common::utility::signalHandler);
    Daemon daemon("pellard", std::string("/tmp/") + "pellard.ini", std::string("/tmp/") + "pellard.sock",
                  new PellardDaemonBuilder(), "cap_setgid,cap_setuid,cap_net_raw,cap_dac_override,cap_net_admin+eip");
    return daemon.exec(argc, argv);
}
