#pragma once

// What the parser's differential checks share: a Config as text, to compare two whole,
// and the text that inih reads in one go, for the reference reading.
#include "pellard/Config.h"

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

// The same file for inih to read in one go: a line of blanks longer than inih's line
// buffer means nothing to it (each piece is a blank line), but no parser cuts such a
// text into blocks.
inline std::string readWhole(const std::string& text)
{
    return text + "\n" + std::string(300, ' ') + "\n";
}

} // namespace pellardtest
