#include "daemon/Daemon.h"
#include "daemon/Utility.h"
#include "pellard/PellardDaemonBuilder.h"

#include <csignal>
#include <string>

int main(int argc, char** argv)
{
    for (const int sig : {SIGINT, SIGABRT, SIGTERM, SIGSEGV, SIGILL, SIGFPE})
        signal(sig, common::utility::signalHandler);
    Daemon daemon("pellard", std::string("/tmp/") + "pellard.ini", std::string("/tmp/") + "pellard.sock",
                  new PellardDaemonBuilder(), "cap_setgid,cap_setuid,cap_net_raw,cap_dac_override,cap_net_admin+eip");
    return daemon.exec(argc, argv);
}
