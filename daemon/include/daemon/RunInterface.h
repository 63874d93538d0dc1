#pragma once

#include <string>
#include <vector>

// The seams between the daemon framework and a daemon's own classes.

// What the run action offers to the control-socket server. Every result is 0 on success;
// those of reload, stop and execute become reply statuses.
class ServiceInterface {
public:
    virtual std::vector<std::string> getState() = 0;
    virtual int init() = 0;
    virtual int start(class NotifyInterface* notifier) = 0;
    virtual int reload() = 0; // 0 reloaded, 1 not reloaded
    virtual int stop() = 0;   // 0 stopped
    virtual int execute(const std::string& command, std::string& output) = 0;
    virtual ~ServiceInterface() = default;
};

// A service's channel for event text to monitor clients.
class NotifyInterface {
public:
    virtual void notify(const std::string& text) = 0;
    virtual ~NotifyInterface() = default;
};

class RunInterface {
public:
    virtual int exec() = 0;
    virtual ~RunInterface() = default;
};

// Reads a daemon's configuration file; may be called any number of times.
template <typename Config>
class ParserInterface {
public:
    // A new record owned by the caller, or null when the configuration is invalid.
    virtual Config* parse() = 0;
    // Told after the service was given the last record parse() returned: whether it took
    // it. A parser may then give only what changed since the record the service holds.
    virtual void readingTaken(bool /*taken*/) {}
    virtual ~ParserInterface() = default;
};

// A daemon's service as the run action drives it: init once, start once, then any number
// of execute/getState/reload, finally stop.
template <typename Config>
class SessionServiceInterface {
public:
    NotifyInterface* notifier = nullptr;

    // May keep `config`; it stays valid until stop().
    virtual int init(Config* config) = 0;
    virtual int start() = 0;
    // `config` is deleted as soon as the call returns: copy what is needed.
    virtual bool reload(Config* config) = 0;
    virtual bool stop() = 0;
    virtual std::vector<std::string> getState() = 0;
    virtual void setNotifier(NotifyInterface* n) { notifier = n; }
    virtual NotifyInterface* getNotifier() { return notifier; }
    virtual ~SessionServiceInterface() = default;
    virtual int execute(const std::string& command, std::string& output) = 0;
};
