/*
 * Starts the example daemon: it installs the shared handler for termination and fatal signals,
 * then passes the command line to a Daemon set up with its name, default ini path, socket name,
 * builder and capability set.
 */
#include "ExampleService.h"

#include "daemon/Daemon.h"
#include "daemon/Utility.h"

#include <csignal>

int main(int argc, char** argv)
{
    for (const int sig : {SIGINT, SIGABRT, SIGTERM, SIGSEGV, SIGILL, SIGFPE})
        signal(sig, common::utility::signalHandler);
    Daemon daemon("exampled", "/tmp/exampled.ini", "exampled.sock", new exampled::ExampleBuilder(),
                  "cap_setgid,cap_setuid,cap_net_raw,cap_dac_override,cap_net_admin+eip");
    return daemon.exec(argc, argv);
}
