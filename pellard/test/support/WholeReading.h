#pragma once

// What the parser's differential checks share: a Config as text, to compare two whole,
// a reading of changes put in place, and the text that inih reads in one go, for the
// reference reading.
#include "pellard/Config.h"

#include <algorithm>
#include <sstream>
#include <string>

namespace pellardtest {

// Every value of a route, of a rule, of a Config, as text.
inline std::string describe(const RouteConfig& r)
{
    std::ostringstream out;
    out << r.destination << "/" << r.prefix << " via " << r.gateway << " src " << r.prefsource << " mtu " << r.mtu
        << " metric " << r.preference << " table " << r.tableId << " trigger " << r.triggerId;
    return out.str();
}

inline std::string describe(const RuleConfig& u)
{
    std::ostringstream out;
    out << "order " << u.order << " from " << u.source << "/" << u.prefix << " to " << u.destination << " table "
        << int(u.tableId) << " mark " << u.fwmark;
    return out.str();
}

inline std::string describe(const Config* config)
{
    if (config == nullptr)
        return "(refused)";
    std::ostringstream out;
    out << "triggerSock=" << config->triggerSock << "\n";
    for (const auto& [name, r] : config->routes)
        out << "[" << name << "] " << describe(r) << "\n";
    for (const auto& [name, u] : config->rules)
        out << "[" << name << "] " << describe(u) << "\n";
    return out.str();
}

// Puts a reading of changes only (Config::routeChangesOnly) in place of the sections it
// names in `held`, the reading the service holds; false when it names a route it does not
// give and does not take away.
inline bool putInPlace(Config& held, const Config& changes)
{
    bool ok = true;
    for (const std::string& name : changes.changedRoutes) {
        ok = ok && (held.routes.count(name) != 0 || changes.routes.count(name) != 0);
        held.routes.erase(name);
    }
    for (const auto& [name, route] : changes.routes) {
        ok = ok && std::find(changes.changedRoutes.begin(), changes.changedRoutes.end(), name) !=
                       changes.changedRoutes.end();
        held.routes[name] = route;
    }
    held.rules = changes.rules;
    held.triggerSock = changes.triggerSock;
    return ok;
}

// The same file for inih to read in one go: a line of blanks longer than inih's line
// buffer means nothing to it (each piece is a blank line), but no parser cuts such a
// text into blocks.
inline std::string readWhole(const std::string& text)
{
    return text + "\n" + std::string(300, ' ') + "\n";
}

} // namespace pellardtest
