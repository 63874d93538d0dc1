#pragma once

#include "daemon/RunInterface.h"

#include <iostream>
#include <memory>
#include <string>

// Runs a daemon in the foreground for "start": initialise, open the control socket
// (Handler), start the service with the handler as its notifier, serve until "stop".
// The ServiceInterface operations are left to the subclass.
template <typename Handler>
class DefaultRunAction : public RunInterface, public ServiceInterface {
public:
    DefaultRunAction(const std::string& socketPath, const std::string& daemonName)
        : socketPath(socketPath), daemonName(daemonName)
    {
    }

    // -1 when start-up failed; 0 when the daemon ran until a "stop" ended its loop.
    int exec() override
    {
        if (init() == -1) {
            std::cerr << "Error loading configuration file" << std::endl;
            return -1;
        }
        Handler handler(socketPath, daemonName, static_cast<ServiceInterface*>(this));
        if (!handler.isGood()) {
            std::cerr << "Unable to create communication socket " << socketPath << std::endl;
            return -1;
        }
        if (start(&handler) == -1)
            return -1;
        // The loop ends only after a served "stop" (its -1 says so); that is a clean end.
        handler.start();
        return 0;
    }

protected:
    std::string socketPath;
    std::string daemonName;
};

// The run action of a daemon: one parser, one service, the configuration read at start.
template <typename Parser, typename Service, typename Config, typename Handler>
class DaemonRunAction : public DefaultRunAction<Handler> {
public:
    DaemonRunAction(const std::string& configFile, const std::string& socketPath, const std::string& name)
        : DefaultRunAction<Handler>(socketPath, name), parser(configFile), service()
    {
    }

    ~DaemonRunAction() override { delete config; }

    std::vector<std::string> getState() override { return service.getState(); }

    int init() override
    {
        config = parser.parse();
        if (config == nullptr) {
            std::cerr << "Configuration file invalid." << std::endl;
            return -1;
        }
        if (service.init(config) == -1) {
            std::cerr << "Couldn't initialize service." << std::endl;
            return -1;
        }
        return 0;
    }

    int start(NotifyInterface* notifier) override
    {
        service.notifier = notifier;
        const int result = service.start();
        parser.readingTaken(result != -1);
        return result;
    }

    // A service's reload or stop may throw (the control socket answers -1 and goes on):
    // the records are deleted all the same.
    int reload() override
    {
        const std::unique_ptr<Config> fresh(parser.parse());
        if (fresh == nullptr) {
            std::cerr << "Failed to parse new config; continuing with old config." << std::endl;
            return 1;
        }
        int result = 1;
        try {
            result = service.reload(fresh.get()) ? 0 : 1;
        } catch (...) {
            parser.readingTaken(false);
            throw;
        }
        parser.readingTaken(result == 0);
        if (result == 1)
            std::cerr << "Configuration change not detected, skipping reload" << std::endl;
        return result;
    }

    int stop() override
    {
        const std::unique_ptr<Config> started(config);
        config = nullptr;
        return service.stop() ? 0 : 1;
    }

    int execute(const std::string& command, std::string& output) override
    {
        return service.execute(command, output);
    }

protected:
    Parser parser;
    Service service;
    Config* config = nullptr;
};
