#pragma once

#include "daemon/DaemonBuilder.h"

#include <string>

namespace daemon_defaults {
extern const char* const user;
extern const char* const group;
extern const char* const socketDirectory;
// Every Linux capability, for daemons that keep them all.
extern const char* const allCapabilities;
} // namespace daemon_defaults

class DaemonInterface {
public:
    virtual int start(const std::string& configFile, const std::string& socketPath, const std::string& name) = 0;
    virtual int stop(const std::string& socketPath, const std::string& command) = 0;
    virtual int reload(const std::string& socketPath, const std::string& command) = 0;
    virtual int monitor(const std::string& socketPath, const std::string& command) = 0;
    virtual int execute(const std::string& socketPath, const std::string& params) = 0;
    virtual ~DaemonInterface() = default;
};

// The front end of a daemon executable, which is both the daemon ("start") and its own
// client ("stop", "reload", "monitor", "execute ..."). Owns its builder.
class Daemon : public DaemonInterface {
public:
    // A socket path without "/" names a file in the socket directory.
    Daemon(const std::string& name, const std::string& configFile, const std::string& socketPath,
           DaemonBuilder* builder, const std::string& capabilities);
    ~Daemon() override;
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Reads the options and the command word and runs that command; returns its result,
    // or -1 for a usage error or a missing ini file.
    int exec(int argc, char** argv);

    int start(const std::string& configFile, const std::string& socketPath, const std::string& name) override;
    int stop(const std::string& socketPath, const std::string& command) override;
    int reload(const std::string& socketPath, const std::string& command) override;
    int monitor(const std::string& socketPath, const std::string& command) override;
    int execute(const std::string& socketPath, const std::string& params) override;

    void print_usage() const;
    // The first "$"-separated word of a parameter text such as "$execute$show".
    static std::string getCommandFromParams(const std::string& params);

private:
    int runCli(const std::string& socketPath, const std::string& command);

    std::string name;
    std::string configFile;
    std::string socketPath;
    DaemonBuilder* builder;
    std::string capabilities;
};
