#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One static route of the configuration. Its address family follows its destination: a
// text holding "." is IPv4, any other text (the empty one too) IPv6.
struct RouteConfig {
    std::string destination;
    uint32_t prefix = 0;
    std::string gateway;    // empty: no gateway
    std::string prefsource; // empty: no preferred source
    uint32_t mtu = 0;       // 0: none given
    uint32_t preference = 1;
    uint32_t tableId = 254; // only the low 8 bits reach the kernel
    std::string triggerId;  // empty: always on

    // The route's identity: destination, prefix, preference and table (gateway, source,
    // MTU and trigger do not make another route). Two different identities never give one
    // text: "10.0.0.0/8 metric 1 table 254".
    std::string hash() const;
    // Byte-wise order of the identity texts.
    bool operator<(const RouteConfig& other) const;
    // The identity hash() names, compared without building its text: reloads compare
    // thousands of routes.
    bool sameIdentity(const RouteConfig& other) const
    {
        return prefix == other.prefix && preference == other.preference && tableId == other.tableId &&
               destination == other.destination;
    }
    // An order of identities in which equal ones stand together (not hash()'s order).
    bool identityBefore(const RouteConfig& other) const;
    // Equal for the same identity. It reads the length and the first and last 8 bytes of
    // the destination only: a reload hashes every listed route (pellard_reload_bench: a
    // reload within 0.05 of a start).
    size_t identityHash() const;
};

// One policy-routing rule of the configuration.
struct RuleConfig {
    uint16_t order = 0; // the kernel rule's priority
    std::string source; // source address or subnet address
    std::string destination; // only in rules made at run time
    uint32_t prefix = 0;     // source prefix length
    uint8_t tableId = 0;
    uint32_t fwmark = 0; // 0: no mark

    // The rule's identity: order, table, source, prefix and mark (not the destination).
    // Two different identities never give one text: "100 table 50 from 10.1.0.0/16 fwmark 0".
    std::string hash() const;
    bool operator<(const RuleConfig& other) const;
    std::string toString() const;
};

// One parsed ini file. Both maps are keyed and walked by section name.
struct Config {
    std::string triggerSock;
    std::map<std::string, RouteConfig> routes;
    std::map<std::string, RuleConfig> rules;
    // Set by a reading of only the routes that changed since the reading the service took
    // last (RouteConfigParser): `changedRoutes` names the route sections whose blocks
    // changed, came or went, and `routes` holds those of them that still make a route; every
    // other route is as it was. Rules and the trigger socket are read whole all the same.
    bool routeChangesOnly = false;
    std::vector<std::string> changedRoutes;
};

// Codes of the keys of route sections (and of the common section's one key).
enum class ConfigStringValue {
    destination = 0,
    prefix = 1,
    gateway = 2,
    mtu = 3,
    prefsource = 4,
    preference = 5,
    tableId = 6,
    triggerId = 7,
    triggerSock = 8,
};

// Codes of the keys of rule sections.
enum class RuleConfigStringValue {
    order = 0,
    tableId = 1,
    source = 2,
    prefix = 3,
    fwmark = 4,
};

// The process-wide key tables, built once from the rows of the keys and never changed.
const std::map<std::string, ConfigStringValue>& initConfigStringMap();
const std::map<std::string, RuleConfigStringValue>& initRuleConfigStringMap();
