#pragma once

#include "nubo/SmartPointer.h"
#include "pellard/RouteConfigurator.h"
#include "pellard/SiblingListener.h"
#include "tamber/Mutex.h"
#include "tamber/Thread.h"

#include <functional>
#include <map>
#include <string>

// Follows the trigger states that the trigger daemon (Hestrel) publishes: a thread
// connects to its control socket as a monitor client, keeps the last state of each
// trigger and has the route configurator switch the trigger's routes. The same parsing
// serves trigger events injected by a command on the main thread; what a packet says is
// read by pellard::triggerevent (TriggerEvent.h).
class TriggerEventHandler : public pellard::SiblingListener {
public:
    TriggerEventHandler(std::string socketPath, nubo::SmartPointer<RouteConfigurator> routeConfigurator);
    ~TriggerEventHandler();

    void startEventHandler();
    // Ends the listener thread and waits for it (once; the destructor does it too); the
    // states stay.
    void stopEventHandler();
    // The path is fixed for the life of the handler; another one is refused (logged).
    void updateTriggerSocket(std::string path);
    std::map<std::string, bool> retrieveTriggerStates();
    // Runs `action` with a copy of the states while no trigger event is being applied,
    // so that what it does with them cannot be overtaken by an event (reload).
    void withTriggerStates(const std::function<void(const std::map<std::string, bool>&)>& action);
    // One packet's text. A packet without six tokens carries no state: it is dropped
    // (logged) and never reaches the route configurator.
    void parseAndNotifyListeners(const char* text);

    // The thread body.
    void triggerEventListerner();

private:
    nubo::SmartPointer<RouteConfigurator> routeConfigurator;
    Tamber::MethodThread<TriggerEventHandler> thread;
    std::map<std::string, bool> triggerStates;
    // `eventMutex` makes each event (state and routes) one step, ordered against the
    // others and against reload; `statesMutex` guards the map alone.
    Tamber::Mutex eventMutex;
    Tamber::Mutex statesMutex;
    bool stopped = false; // main thread only
};
