#pragma once

#include "daemon/DaemonBuilder.h"

#include <string>

// Pellard's actions: for "start" the run action that joins the ini parser and the
// route-configuration service to the control socket; else the framework's clients.
class PellardDaemonBuilder : public DaemonBuilder {
public:
    RunInterface* createRunAction(const std::string& configFile, const std::string& socketPath,
                                  const std::string& name) override;
    CliInterface* createCliAction(const std::string& socketPath, const std::string& command) override;
    MonitorInterface* createMonitorAction(const std::string& socketPath, const std::string& command) override;
};
