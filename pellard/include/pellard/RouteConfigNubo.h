#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace routeConfig {
class StaticEntryRouteInfo;
class FwdEntryRouteInfo;
} // namespace routeConfig

// Plain records of the routeConfig protobuf messages and their wire codec.
namespace routeconfignubo {

struct nubo_route_staticEntry_eventConfig_t {
    uint32_t tableId = 0;
    std::string destination;
    uint32_t prefixLength = 0;
    std::string nextHop;
    std::string prefSource;
    uint32_t preference = 0;
    uint32_t mtu = 0;
    uint32_t triggerId = 0;
};

struct nubo_route_fwdEntry_eventConfig_t {
    uint32_t tableId = 0;
    std::string destination;
    uint32_t prefixLength = 0;
    std::string nextHop;
    std::string prefSource;
    uint32_t preference = 0;
    uint32_t mtu = 0;
    uint32_t triggerId = 0;
    std::string interfaceName;
    bool routeType = false;
};

// Field by field under equal names; every field of the message is set.
void convert(const routeConfig::StaticEntryRouteInfo& from, nubo_route_staticEntry_eventConfig_t& to);
void convert(const nubo_route_staticEntry_eventConfig_t& from, routeConfig::StaticEntryRouteInfo& to);
void convert(const routeConfig::FwdEntryRouteInfo& from, nubo_route_fwdEntry_eventConfig_t& to);
void convert(const nubo_route_fwdEntry_eventConfig_t& from, routeConfig::FwdEntryRouteInfo& to);

// One StaticEntryRouteInfo / FwdEntryRouteInfo in wire form into `out`.
bool serialize(const nubo_route_staticEntry_eventConfig_t& record, std::string& out);
bool serialize(const nubo_route_fwdEntry_eventConfig_t& record, std::string& out);
// One FwdEntryProtobufConfigList, records in order; an empty list is false and leaves
// `out` as it was.
bool serialize(const std::vector<nubo_route_fwdEntry_eventConfig_t>& records, std::string& out);

// The reverse; a failed parse (bytes that are not the message, a required field missing)
// is false and leaves the output untouched. The list's records are appended.
bool deserialize(const std::string& bytes, nubo_route_staticEntry_eventConfig_t& record);
bool deserialize(const std::string& bytes, nubo_route_fwdEntry_eventConfig_t& record);
bool deserialize(const std::string& bytes, std::vector<nubo_route_fwdEntry_eventConfig_t>& records);

} // namespace routeconfignubo
