/*
 * Converts route records between the daemon's structs and their protobuf messages, and turns them
 * into bytes and back. Both record kinds share eight static fields, copied by staticFromMessage
 * and staticToMessage. The forwarding record also holds an interface name and a route type, and
 * keeps its static part in a nested message. serialize builds a message from a record, or from a
 * list of forwarding records, and writes it out. deserialize fills the record only after the bytes
 * parse and every required field is present.
 */
#include "pellard/RouteConfigNubo.h"

#include "RouteConfig.pb.h"

namespace routeconfignubo {

namespace {

// The eight static fields, shared by both records.
template <typename Record>
void staticFromMessage(const routeConfig::StaticEntryRouteInfo& from, Record& to)
{
    to.tableId = from.tableid();
    to.destination = from.destination();
    to.prefixLength = from.prefixlength();
    to.nextHop = from.nexthop();
    to.prefSource = from.prefsource();
    to.preference = from.preference();
    to.mtu = from.mtu();
    to.triggerId = from.triggerid();
}

// Works for either record kind, since both carry these eight members under the same names.
template <typename Record>
void staticToMessage(const Record& from, routeConfig::StaticEntryRouteInfo& to)
{
    to.set_tableid(from.tableId);
    to.set_destination(from.destination);
    to.set_prefixlength(from.prefixLength);
    to.set_nexthop(from.nextHop);
    to.set_prefsource(from.prefSource);
    to.set_preference(from.preference);
    to.set_mtu(from.mtu);
    to.set_triggerid(from.triggerId);
}

// ParseFromString would also write protobuf's own complaint about missing required
// fields to standard error; outside bytes get a plain false.
template <typename Message>
bool parse(const std::string& bytes, Message& message)
{
    // ParsePartialFromString accepts bytes that lack required fields, and IsInitialized then
    // rejects them, so incomplete input also gives false.
    return message.ParsePartialFromString(bytes) && message.IsInitialized();
}

} // namespace

void convert(const routeConfig::StaticEntryRouteInfo& from, nubo_route_staticEntry_eventConfig_t& to)
{
    staticFromMessage(from, to);
}

void convert(const nubo_route_staticEntry_eventConfig_t& from, routeConfig::StaticEntryRouteInfo& to)
{
    staticToMessage(from, to);
}

void convert(const routeConfig::FwdEntryRouteInfo& from, nubo_route_fwdEntry_eventConfig_t& to)
{
    staticFromMessage(from.staticroute(), to);
    to.interfaceName = from.interfacename();
    to.routeType = from.routetype();
}

void convert(const nubo_route_fwdEntry_eventConfig_t& from, routeConfig::FwdEntryRouteInfo& to)
{
    // mutable_staticroute creates the nested message when `to` has none yet.
    staticToMessage(from, *to.mutable_staticroute());
    to.set_interfacename(from.interfaceName);
    to.set_routetype(from.routeType);
}

bool serialize(const nubo_route_staticEntry_eventConfig_t& record, std::string& out)
{
    routeConfig::StaticEntryRouteInfo message;
    convert(record, message);
    return message.SerializeToString(&out);
}

bool serialize(const nubo_route_fwdEntry_eventConfig_t& record, std::string& out)
{
    routeConfig::FwdEntryRouteInfo message;
    convert(record, message);
    return message.SerializeToString(&out);
}

bool serialize(const std::vector<nubo_route_fwdEntry_eventConfig_t>& records, std::string& out)
{
    // An empty list gives false and leaves `out` untouched.
    if (records.empty())
        return false;
    routeConfig::FwdEntryProtobufConfigList message;
    for (const auto& record : records)
        convert(record, *message.add_fwdentryrouteinfo());
    return message.SerializeToString(&out);
}

bool deserialize(const std::string& bytes, nubo_route_staticEntry_eventConfig_t& record)
{
    routeConfig::StaticEntryRouteInfo message;
    if (!parse(bytes, message))
        return false;
    // Reached only after a full parse, so on failure the record keeps its earlier values.
    convert(message, record);
    return true;
}

bool deserialize(const std::string& bytes, nubo_route_fwdEntry_eventConfig_t& record)
{
    routeConfig::FwdEntryRouteInfo message;
    if (!parse(bytes, message))
        return false;
    convert(message, record);
    return true;
}

bool deserialize(const std::string& bytes, std::vector<nubo_route_fwdEntry_eventConfig_t>& records)
{
    routeConfig::FwdEntryProtobufConfigList message;
    if (!parse(bytes, message))
        return false;
    // Parsed entries are appended after any records already held: two held and three parsed give
    // five. On a failed parse the vector is left as it was.
    records.reserve(records.size() + static_cast<size_t>(message.fwdentryrouteinfo_size()));
    for (const auto& entry : message.fwdentryrouteinfo()) {
        nubo_route_fwdEntry_eventConfig_t record;
        convert(entry, record);
        records.push_back(std::move(record));
    }
    return true;
}

} // namespace routeconfignubo
