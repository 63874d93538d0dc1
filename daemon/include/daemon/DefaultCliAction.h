#pragma once

#include "daemon/DaemonBuilder.h"

#include <iostream>
#include <string>

// The command-line client: sends "Singlecast " + command, prints "Successful", the reply
// text, or "Failed".
class DefaultCliAction : public CliInterface {
public:
    DefaultCliAction(const std::string& socketPath, const std::string& command, std::ostream& out = std::cout);

    // 0 when the daemon answered with success, 1 when "Failed" was printed, -1 when the
    // daemon could not be reached or the request could not be sent or answered.
    int exec() override;

    // Reads one reply (header and text) from a connected socket and prints it; result as exec.
    int readReply(int fd);
    // Reads `length` bytes of reply text and prints it: 1 when read whole, 0 on failure.
    int readTlvData(int fd, int length);

protected:
    std::string socketPath;
    std::string command;

private:
    std::ostream& out;
};
