/*
 * Turns route configurations into serialized routeconfignubo records and publishes them. convert
 * fills a record from a route or a forwarding entry. publish serializes one record and hands it to
 * notifyIntf_ under an action and kind tag. The list form serializes many records and returns the
 * bytes instead of sending them.
 */
#include "pellard/FwdEntryMessages.h"

#include "daemon/NumberReader.h"

#include <syslog.h>

namespace {

// atoi's reading, without its undefined behaviour for numbers that do not fit.
uint32_t triggerNumber(const std::string& triggerId)
{
    return static_cast<uint32_t>(common::utility::readInt(triggerId, common::utility::Overflow::LowBits));
}

template <typename Record>
void convertStatic(const RouteConfig& route, Record& record)
{
    record.tableId = route.tableId;
    record.destination = route.destination;
    record.prefixLength = route.prefix;
    record.nextHop = route.gateway;
    record.prefSource = route.prefsource;
    record.preference = route.preference;
    record.mtu = route.mtu;
    // Trigger ids are text in the route and a number in the record.
    record.triggerId = triggerNumber(route.triggerId);
}

} // namespace

void FwdEntryMessages::convert(const FwdEntry& entry, routeconfignubo::nubo_route_fwdEntry_eventConfig_t& record)
{
    // The fields shared with static routes are filled as for a RouteConfig; only the interface and
    // the route type are added.
    convertStatic(entry, record);
    record.interfaceName = entry.interface;
    record.routeType = entry.routeType;
}

void FwdEntryMessages::convert(const RouteConfig& route, routeconfignubo::nubo_route_staticEntry_eventConfig_t& record)
{
    convertStatic(route, record);
}

template <typename Record, typename Source>
void FwdEntryMessages::publish(const Source& source, const std::string& action, const char* kind, const char* caller)
{
    Record record;
    convert(source, record);
    std::string bytes;
    // A record that does not serialize is dropped without a log line.
    if (!routeconfignubo::serialize(record, bytes))
        return;
    if (notifyIntf_ == nullptr) {
        syslog(LOG_ERR, "%s: notifyIntf_ is NULL!", caller);
        return;
    }
    // The message is the action, kind and bytes joined by "$", e.g. "add$STATICROUTE_EVENT$"
    // followed by the record's bytes.
    notifyIntf_->notify(action + "$" + kind + "$" + bytes);
}

void FwdEntryMessages::serializeFwdEntry(FwdEntry& entry, std::string action)
{
    publish<routeconfignubo::nubo_route_fwdEntry_eventConfig_t>(entry, action, "FWDROUTE_EVENT", "serializeFwdEntry");
}

void FwdEntryMessages::serializeStaticEntry(RouteConfig& route, std::string action)
{
    publish<routeconfignubo::nubo_route_staticEntry_eventConfig_t>(route, action, "STATICROUTE_EVENT",
                                                                   "serializeStaticEntry");
}

std::string FwdEntryMessages::serializeFwdEntryList(std::vector<FwdEntry>& entries)
{
    // One record per entry, in the entries' order.
    std::vector<routeconfignubo::nubo_route_fwdEntry_eventConfig_t> records(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        convert(entries[i], records[i]);
    std::string bytes;
    routeconfignubo::serialize(records, bytes);
    return bytes;
}
