/*
 * Builds the daemon's three actions. The run action binds the quillet config parser, the service,
 * Config and the sub-module handler into one DaemonRunAction. The CLI and monitor actions are the
 * default ones that reach the daemon over the control socket path. Each call returns a new object,
 * which the caller owns.
 */
#include "quillet/QuilletDaemonBuilder.h"

#include "QuilletDaemonHandler.h"
#include "daemon/DaemonRunAction.h"
#include "daemon/DefaultCliAction.h"
#include "daemon/DefaultMonitorAction.h"
#include "quillet/QuilletConfig.h"
#include "quillet/QuilletService.h"

namespace quillet {

RunInterface* QuilletDaemonBuilder::createRunAction(const std::string& configFile, const std::string& socketPath,
                                                    const std::string& name)
{
    return new DaemonRunAction<QuilletConfigParser, QuilletService, Config, QuilletDaemonHandler>(configFile,
                                                                                                  socketPath, name);
}

CliInterface* QuilletDaemonBuilder::createCliAction(const std::string& socketPath, const std::string& command)
{
    return new DefaultCliAction(socketPath, command);
}

MonitorInterface* QuilletDaemonBuilder::createMonitorAction(const std::string& socketPath, const std::string& command)
{
    return new DefaultMonitorAction(socketPath, command);
}

} // namespace quillet
