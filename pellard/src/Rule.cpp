/*
 * Wraps one policy rule's configuration with a shared netlink handler so the rule can be added to
 * or deleted from the kernel. addRule and delRule both go through apply, which picks one of three
 * netlink requests by which fields are set. kernelKey names the kernel rule that results, and
 * RuleConfigurator counts holders by it; toString gives the text used in logs.
 */
#include "pellard/Rule.h"

#include "pellard/Route.h"

#include <syslog.h>

Rule::Rule(const RuleConfig& config, nubo::SmartPointer<RuleNetlink> nlHandler)
    : RuleConfig(config), nlHandler(std::move(nlHandler))
{
}

bool Rule::addRule()
{
    return apply(true);
}

bool Rule::delRule()
{
    return apply(false);
}

bool Rule::apply(bool add)
{
    const char* verb = add ? "addRule" : "delRule";
    syslog(LOG_INFO, add ? "adding Rule: %s " : "deleting Rule: %s ", toString().c_str());
    RuleNetlink* nl = nlHandler.checked_get();
    if (nl == nullptr) {
        syslog(LOG_ERR, "Rule: %s nlHandler is NULL", verb);
        return false;
    }
    // The first match decides. A nonzero fwmark makes a mark rule with the source, even when a
    // destination is set. Otherwise a nonempty destination makes a destination rule, and otherwise
    // source and prefix make a source rule.
    if (fwmark != 0) {
        if (nl->configureIpRuleWithFwmarkEnabled(tableId, fwmark, add, order, source) < 0) {
            syslog(LOG_ERR, "Rule: %s failed in configureIpRuleWithFwmarkEnabled", verb);
            return false;
        }
    } else if (!destination.empty()) {
        if (nl->configureIpRuleWithIpDestination(destination, tableId, add, order) < 0) {
            syslog(LOG_ERR, "Rule: %s failed in configureIpRuleWithIpDestination", verb);
            return false;
        }
    } else if (nl->configureIpRuleWithIpSourceEnabled(source, prefix, tableId, add, order) < 0) {
        syslog(LOG_ERR, "Rule: %s failed in configureIpRuleWithIpSourceEnabled", verb);
        return false;
    }
    return true;
}

// Equal when the hashes match, not compared field by field.
bool Rule::isEqual(const RuleConfig& other) const
{
    return hash() == other.hash();
}

// The destination is not part of this text, so rules that differ only in destination print alike.
std::string Rule::toString() const
{
    return " order Num " + std::to_string(order) + " src " + source + " prefix " + std::to_string(prefix) +
           " table " + std::to_string(tableId) + " fwmark " + std::to_string(fwmark) + "\n";
}

std::string Rule::kernelKey() const
{
    // As the netlink layer builds the request: the family follows the address text, and
    // a source rule with prefix 0 or no source is "from all".
    const std::string common = " table " + std::to_string(tableId) + " order " + std::to_string(order);
    // Branches in the same order as apply, so the key names the request apply sends.
    if (fwmark != 0)
        return "mark " + std::to_string(getIpType(source)) + " " + source + " " + std::to_string(fwmark) + common;
    if (!destination.empty())
        return "to " + std::to_string(getIpType(destination)) + " " + destination + common;
    const bool all = source.empty() || prefix == 0;
    return "from " + std::to_string(getIpType(source)) + " " + (all ? std::string() : source) + "/" +
           std::to_string(all ? 0 : prefix) + common;
}
