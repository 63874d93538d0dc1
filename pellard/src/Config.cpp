/*
 * Gives route and rule configurations text keys that order them, plus a field-wise identity:
 * operator< compares the hash() texts, while identityBefore and identityHash use the same four
 * route fields, compared as numbers or fed through pellard::Hash.
 */
#include "pellard/Config.h"

#include "Hash.h"

#include <tuple>

std::string RouteConfig::hash() const
{
    // The numbers are digits only and each follows its own label, so the text can be
    // read back from its end whatever the destination holds.
    return destination + "/" + std::to_string(prefix) + " metric " + std::to_string(preference) + " table " +
           std::to_string(tableId);
}

bool RouteConfig::operator<(const RouteConfig& other) const
{
    return hash() < other.hash();
}

bool RouteConfig::identityBefore(const RouteConfig& other) const
{
    // These are the same four fields as hash(), but compared as numbers, so prefix 8 comes before
    // 24 here.
    return std::tie(destination, prefix, preference, tableId) <
           std::tie(other.destination, other.prefix, other.preference, other.tableId);
}

size_t RouteConfig::identityHash() const
{
    return static_cast<size_t>(pellard::Hash().bytes(destination).word(prefix).word(preference).word(tableId).value());
}

std::string RuleConfig::hash() const
{
    return std::to_string(order) + " table " + std::to_string(tableId) + " from " + source + "/" +
           std::to_string(prefix) + " fwmark " + std::to_string(fwmark);
}

bool RuleConfig::operator<(const RuleConfig& other) const
{
    return hash() < other.hash();
}

std::string RuleConfig::toString() const
{
    return " order num " + std::to_string(order) + " src " + source + " prefix " + std::to_string(prefix) +
           " table Id " + std::to_string(tableId) + " fwmark " + std::to_string(fwmark) + "\n";
}
