#pragma once

#include "daemon/RunInterface.h"
#include "pellard/Config.h"
#include "pellard/FwdEntry.h"
#include "pellard/RouteConfigNubo.h"

#include <string>
#include <vector>

// The route-configuration service's side of forwarding-entry messages: conversion of the
// daemon's records into the routeConfig records, the events sent to monitor clients, and
// the reply to "getFwdEntries". The service derives from this and sets notifyIntf_ in
// start(); the route configurator calls the two handlers from the netlink thread.
class FwdEntryMessages {
public:
    virtual ~FwdEntryMessages() = default;

    // tableId in full; triggerId as atoi reads the trigger name (0 for a name that is not
    // a number, and for none).
    static void convert(const FwdEntry& entry, routeconfignubo::nubo_route_fwdEntry_eventConfig_t& record);
    static void convert(const RouteConfig& route, routeconfignubo::nubo_route_staticEntry_eventConfig_t& record);

    // Sends "<action>$FWDROUTE_EVENT$" + the FwdEntryRouteInfo bytes (binary) to the
    // monitor clients; nothing when serialisation fails. No notifier: logged, lost.
    void serializeFwdEntry(FwdEntry& entry, std::string action);
    // The same with StaticEntryRouteInfo and "STATICROUTE_EVENT$".
    void serializeStaticEntry(RouteConfig& route, std::string action);
    // The FwdEntryProtobufConfigList bytes of the entries in order; empty for none.
    std::string serializeFwdEntryList(std::vector<FwdEntry>& entries);

protected:
    NotifyInterface* notifyIntf_ = nullptr;

private:
    // Converts, serialises and sends one entry as "<action>$<kind>$" + its bytes; `caller`
    // names the handler in the line logged when there is no notifier.
    template <typename Record, typename Source>
    void publish(const Source& source, const std::string& action, const char* kind, const char* caller);
};
