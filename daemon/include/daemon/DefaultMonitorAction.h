#pragma once

#include "daemon/DaemonBuilder.h"

#include <iostream>
#include <string>

// The monitor client: announces itself with "Broadcast " + command and prints every
// packet, time-stamped, until the daemon closes the connection.
class DefaultMonitorAction : public MonitorInterface {
public:
    DefaultMonitorAction(const std::string& socketPath, const std::string& command, std::ostream& out = std::cout);

    // 0 when the daemon closed the connection, -1 on a failure.
    int exec() override;

    // Prints one received packet as a line: "[time] " and the packet's bytes. Text (valid
    // UTF-8 without control characters other than tab and newline) prints unchanged, as
    // the daemon sent it; in anything else every byte that is not printable ASCII, and the
    // backslash, is shown as \xNN, so binary event data stays on its line, cannot upset a
    // terminal and can be read back.
    void printPacket(const char* data, size_t length);

protected:
    std::string socketPath;
    std::string command;

private:
    std::ostream& out;
};

// Local time as "%Y-%m-%d %H:%M:%S"; empty when it cannot be determined.
std::string getTime();
