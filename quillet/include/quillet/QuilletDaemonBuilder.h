/*
 * Declares the factory that the generic daemon code calls to get this daemon's three actions:
 * running the service, sending a client command, and monitoring.
 */
#pragma once

#include "daemon/DaemonBuilder.h"

namespace quillet {

// The actions of the multilink-PPP daemon.
class QuilletDaemonBuilder : public DaemonBuilder {
public:
    RunInterface* createRunAction(const std::string& configFile, const std::string& socketPath,
                                  const std::string& name) override;
    CliInterface* createCliAction(const std::string& socketPath, const std::string& command) override;
    MonitorInterface* createMonitorAction(const std::string& socketPath, const std::string& command) override;
};

} // namespace quillet
