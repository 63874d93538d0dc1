#pragma once

#include "daemon/ClientHandler.h"
#include "daemon/DaemonBuilder.h"
#include "daemon/DaemonRunAction.h"
#include "daemon/RunInterface.h"

#include <string>
#include <vector>

// A small daemon built on the framework for its end-to-end tests.
//
// Its ini file holds "state = TEXT" lines (each a state line for monitors) and
// optionally "init = fail" or "reload = throw" (a reload to this file throws); '#' starts a
// comment; anything else makes it invalid.
namespace exampled {

struct Config {
    std::vector<std::string> states;
    bool failInit = false;
    bool throwOnReload = false;
};

class ExampleParser : public ParserInterface<Config> {
public:
    explicit ExampleParser(const std::string& path) : path_(path) {}
    Config* parse() override;

private:
    std::string path_;
};

// Commands (after "execute"): echo WORDS, size N, fail, notify WORDS, burst N, state,
// logflood SECONDS, segv.
class ExampleService : public SessionServiceInterface<Config> {
public:
    int init(Config* config) override;
    int start() override;
    bool reload(Config* config) override;
    bool stop() override;
    std::vector<std::string> getState() override { return states_; }
    int execute(const std::string& command, std::string& output) override;

private:
    std::vector<std::string> states_;
};

class ExampleBuilder : public DaemonBuilder {
public:
    RunInterface* createRunAction(const std::string& configFile, const std::string& socketPath,
                                  const std::string& name) override;
    CliInterface* createCliAction(const std::string& socketPath, const std::string& command) override;
    MonitorInterface* createMonitorAction(const std::string& socketPath, const std::string& command) override;
};

} // namespace exampled
