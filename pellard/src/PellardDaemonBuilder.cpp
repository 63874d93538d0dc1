/*
 * Builds the daemon's three actions, each allocated with new and returned as a raw pointer. The
 * run action binds the route config parser, service, Config and ClientHandler types to the config
 * file, socket path and name. The CLI and monitor actions are the default ones, given socketPath
 * and command.
 */
#include "pellard/PellardDaemonBuilder.h"

#include "daemon/ClientHandler.h"
#include "daemon/DaemonRunAction.h"
#include "daemon/DefaultCliAction.h"
#include "daemon/DefaultMonitorAction.h"
#include "pellard/RouteConfigParser.h"
#include "pellard/RouteConfigService.h"

RunInterface* PellardDaemonBuilder::createRunAction(const std::string& configFile, const std::string& socketPath,
                                                    const std::string& name)
{
    return new DaemonRunAction<RouteConfigParser, RouteConfigService, Config, ClientHandler>(configFile, socketPath,
                                                                                              name);
}

CliInterface* PellardDaemonBuilder::createCliAction(const std::string& socketPath, const std::string& command)
{
    return new DefaultCliAction(socketPath, command);
}

MonitorInterface* PellardDaemonBuilder::createMonitorAction(const std::string& socketPath,
                                                            const std::string& command)
{
    return new DefaultMonitorAction(socketPath, command);
}
