#pragma once

#include "daemon/RunInterface.h"

#include <string>

// A client action: one request and its reply ("stop", "reload", "execute").
class CliInterface {
public:
    virtual int exec() = 0;
    virtual ~CliInterface() = default;
};

// The monitor action: print every packet until the daemon closes the connection.
class MonitorInterface {
public:
    virtual int exec() = 0;
    virtual ~MonitorInterface() = default;
};

// A daemon's factory of actions; one per daemon, holding no data.
class DaemonBuilder {
public:
    virtual RunInterface* createRunAction(const std::string& configFile, const std::string& socketPath,
                                          const std::string& name) = 0;
    virtual CliInterface* createCliAction(const std::string& socketPath, const std::string& command) = 0;
    virtual MonitorInterface* createMonitorAction(const std::string& socketPath, const std::string& command) = 0;
    virtual ~DaemonBuilder() = default;
};
