#include "pellard/RouteConfigParser.h"

#include "Address.h"
#include "pellard/Route.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <ini.h>
#include <syslog.h>

namespace {

unsigned long number(const char* value)
{
    return std::strtoul(value, nullptr, 0);
}

void refuseRouteValue(const char* section, const char* name, const std::string& value)
{
    syslog(LOG_WARNING, "Parsing failed for route '%s' [%s, %s]", section, name, value.c_str());
}

// An address key's own value must at least be an address of the family its text names.
bool takesAddress(const char* value)
{
    return *value == '\0' || pellard::isAddress(value, getIpType(value));
}

int routeLine(RouteConfig& route, const char* section, const char* name, const char* value)
{
    const auto& keys = initConfigStringMap();
    const auto key = keys.find(name);
    if (key == keys.end() || key->second == ConfigStringValue::triggerSock) {
        syslog(LOG_INFO, "Unable to parse unknown parameter[%s]", name);
        return 0;
    }
    switch (key->second) {
    case ConfigStringValue::destination:
    case ConfigStringValue::gateway:
    case ConfigStringValue::prefsource:
        if (!takesAddress(value)) {
            refuseRouteValue(section, name, value);
            return 0;
        }
        (key->second == ConfigStringValue::destination ? route.destination
         : key->second == ConfigStringValue::gateway   ? route.gateway
                                                       : route.prefsource) = value;
        return 1;
    case ConfigStringValue::prefix:
        route.prefix = static_cast<uint32_t>(number(value));
        return 1;
    case ConfigStringValue::mtu:
        route.mtu = static_cast<uint32_t>(number(value));
        return 1;
    case ConfigStringValue::preference:
        route.preference = static_cast<uint32_t>(number(value));
        return 1;
    case ConfigStringValue::tableId:
        route.tableId = static_cast<uint32_t>(number(value));
        return 1;
    case ConfigStringValue::triggerId:
        route.triggerId = value;
        return 1;
    case ConfigStringValue::triggerSock:
        break;
    }
    return 0;
}

int ruleLine(RuleConfig& rule, const char* section, const char* name, const char* value)
{
    const auto& keys = initRuleConfigStringMap();
    const auto key = keys.find(name);
    if (key == keys.end()) {
        syslog(LOG_WARNING, "Unable to parse unknown parameter[%s]", name);
        return 0;
    }
    switch (key->second) {
    case RuleConfigStringValue::order:
        rule.order = static_cast<uint16_t>(number(value));
        return 1;
    case RuleConfigStringValue::tableId:
        rule.tableId = static_cast<uint8_t>(number(value));
        return 1;
    case RuleConfigStringValue::source:
        rule.source = value;
        return 1;
    case RuleConfigStringValue::prefix:
        rule.prefix = static_cast<uint32_t>(number(value));
        return 1;
    case RuleConfigStringValue::fwmark: {
        const auto mark = static_cast<int32_t>(static_cast<uint32_t>(number(value)));
        if (mark == 0)
            return 1;
        if (mark >= 1 && mark <= 99) {
            rule.fwmark = static_cast<uint32_t>(mark);
            return 1;
        }
        syslog(LOG_WARNING, "Parsing failed for rule '%s' [%s, %s]", section, name, value);
        return 0;
    }
    }
    return 0;
}

// What a line cannot show alone: the gateway and source must be of the destination's
// family, and the prefix must fit it, whatever order the keys came in.
bool routesConsistent(const Config& config)
{
    bool ok = true;
    for (const auto& [section, route] : config.routes) {
        const int family = getIpType(route.destination);
        for (const auto& [name, value] : {std::make_pair("gateway", &route.gateway),
                                          std::make_pair("prefsource", &route.prefsource)}) {
            if (!value->empty() && !pellard::isAddress(*value, family)) {
                refuseRouteValue(section.c_str(), name, *value);
                ok = false;
            }
        }
        if (route.prefix > pellard::maxPrefix(family)) {
            refuseRouteValue(section.c_str(), "prefix", std::to_string(route.prefix));
            ok = false;
        }
    }
    return ok;
}

} // namespace

RouteConfigParser::RouteConfigParser(const std::string& configFile) : configFile(configFile)
{
    syslog(LOG_INFO, "RouteConfigParser created with configFile[%s]", configFile.c_str());
}

Config* RouteConfigParser::parse()
{
    auto* config = new Config();
    const int result = ini_parse(configFile.c_str(), &RouteConfigParser::iniHandler, config);
    if (result != 0 || !routesConsistent(*config)) {
        syslog(LOG_ERR, "Parsing configuration file %s failed", configFile.c_str());
        delete config;
        return nullptr;
    }
    return config;
}

int RouteConfigParser::iniHandler(void* user, const char* section, const char* name, const char* value)
{
    // Called from C: nothing may be thrown through the reader.
    try {
        auto* config = static_cast<Config*>(user);
        if (std::strstr(section, "common") != nullptr) {
            const auto& keys = initConfigStringMap();
            const auto key = keys.find(name);
            if (key != keys.end() && key->second == ConfigStringValue::triggerSock) {
                config->triggerSock = value;
                return 1;
            }
            syslog(LOG_INFO, "Unknown value:%s in COMMON", value);
            return 0;
        }
        if (std::strstr(section, "route") != nullptr)
            return routeLine(config->routes[section], section, name, value);
        if (std::strstr(section, "rule") != nullptr)
            return ruleLine(config->rules[section], section, name, value);
        syslog(LOG_WARNING, "Unknown section:%s in ini file", section);
        return 0;
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "Parsing failed in section '%s': %s", section, e.what());
        return 0;
    }
}
