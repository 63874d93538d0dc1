/*
 * Keeps the kernel's policy rules in step with a name-keyed map of RuleConfig. The constructor
 * installs each configured rule, and updateConfig diffs a new map against the current one,
 * removing and then adding. The holders map counts recorded rules per kernel key, so a kernel rule
 * shared by several records is deleted only when the last of them goes. Beside the configured
 * rules, it adds destination rules per source address and mark rules on request, each taking the
 * table and order of a configured rule.
 */
#include "pellard/RuleConfigurator.h"

#include "Address.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <syslog.h>

namespace {

// Both lists are sorted with this comparator, because set_difference needs the ordering it was
// sorted by.
bool byHash(const RuleConfig& a, const RuleConfig& b)
{
    return a < b;
}

std::vector<RuleConfig> sortedValues(const std::map<std::string, RuleConfig>& rules)
{
    std::vector<RuleConfig> out;
    out.reserve(rules.size());
    for (const auto& entry : rules)
        out.push_back(entry.second);
    // Map order is by section name, so the values are sorted again by content before they are
    // diffed.
    std::stable_sort(out.begin(), out.end(), byHash);
    return out;
}

uint32_t number32(const std::string& text)
{
    // Base 0, so "0x10" gives 16 and "010" gives 8. Text that is not a number gives 0, and nothing
    // is reported.
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

// A mark as the ini allows it: the whole text a number (as strtoul reads it, base 0)
// from 1 to 99.
bool markOf(const std::string& text, uint32_t& mark)
{
    // strtoul takes a leading minus and wraps it to a large value, so any '-' is refused before
    // parsing.
    if (text.empty() || text.find('-') != std::string::npos)
        return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    // The end check refuses trailing text such as "5x". For example, "0x10" passes as 16, while
    // "0" and "100" are refused by the range.
    if (*end != '\0' || value < 1 || value > 99)
        return false;
    mark = static_cast<uint32_t>(value);
    return true;
}

} // namespace

RuleConfigurator::RuleConfigurator(std::map<std::string, RuleConfig>& rules) : ruleConfig(rules)
{
    // One RuleNetlink is shared by every Rule this object makes. It is set before
    // prepareOrderToRuleMap, which builds rules with it.
    nlHandler.reset(new RuleNetlink());
    syslog(LOG_INFO, "Initialising RuleConfigurator module");
    prepareOrderToRuleMap();
}

RuleConfigurator::~RuleConfigurator() = default;

bool RuleConfigurator::install(Rule& rule)
{
    // Adding a rule the kernel already has succeeds without a second copy; the count
    // says how many recorded rules hold it.
    if (!rule.addRule())
        return false;
    // For example, two records with the same table, order and source leave a count of 2 under one
    // key.
    ++holders[rule.kernelKey()];
    return true;
}

bool RuleConfigurator::remove(Rule& rule)
{
    const auto held = holders.find(rule.kernelKey());
    // With a count of 2, the count drops to 1 and the kernel rule stays. With a count of 1, the
    // entry is erased and the rule deleted. A key never installed still goes to delRule.
    if (held != holders.end() && held->second > 1) {
        --held->second;
        syslog(LOG_INFO, "keeping Rule: %s still in use", rule.toString().c_str());
        return true;
    }
    if (held != holders.end())
        holders.erase(held);
    return rule.delRule();
}

void RuleConfigurator::prepareOrderToRuleMap()
{
    for (const auto& entry : ruleConfig) {
        Rule rule(entry.second, nlHandler);
        orderToRules[rule.order].push_back(rule);
        // The result of install is ignored. A rule whose add failed stays in orderToRules with no
        // holder count.
        install(rule);
    }
}

bool RuleConfigurator::checkIfMatchingSubnet(const std::string& a, const std::string& b, const unsigned int& prefix)
{
    if (a.empty() || b.empty())
        return false;
    // The family is judged by a '.' or ':' in the text, and addresses of different families never
    // match.
    const bool aV4 = a.find('.') != std::string::npos, bV4 = b.find('.') != std::string::npos;
    if (aV4 && bV4) {
        // Whole addresses only: inet_addr would take "10.1" for 10.0.0.1 and a word for
        // 255.255.255.255, and match them.
        in_addr x{}, y{};
        if (inet_pton(AF_INET, a.c_str(), &x) != 1 || inet_pton(AF_INET, b.c_str(), &y) != 1) {
            syslog(LOG_WARNING, "could not get network address due to failure in inet_pton");
            return false;
        }
        // Prefixes beyond 32 compare whole addresses.
        const uint32_t mask = prefix == 0 ? 0 : prefix >= 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1);
        return (ntohl(x.s_addr) & mask) == (ntohl(y.s_addr) & mask);
    }
    if (a.find(':') != std::string::npos && b.find(':') != std::string::npos) {
        unsigned char x[16], y[16];
        if (inet_pton(AF_INET6, a.c_str(), x) != 1 || inet_pton(AF_INET6, b.c_str(), y) != 1) {
            syslog(LOG_WARNING, "could not get network address due to failure in inet_pton");
            return false;
        }
        pellard::clearHostBits(x, prefix);
        pellard::clearHostBits(y, prefix);
        return std::memcmp(x, y, sizeof(x)) == 0;
    }
    return false;
}

bool RuleConfigurator::getRulesForSourceAddress(const std::string& address, std::vector<RuleConfig>& rules)
{
    bool found = false;
    for (const auto& entry : ruleConfig) {
        const RuleConfig& rule = entry.second;
        // Mark rules are left out. A rule with an empty source never matches, while one with
        // prefix 0 matches every address of its family.
        if (rule.fwmark == 0 && checkIfMatchingSubnet(rule.source, address, rule.prefix)) {
            rules.push_back(rule);
            found = true;
        }
    }
    return found;
}

// The first add for a source takes a snapshot of the configured rules that cover it, and nothing
// is kept if none do. A repeated add, or a removal of an unknown destination, does nothing. The
// entry stays when its last destination is removed.
void RuleConfigurator::configureDestinationRuleForSourceAddress(const std::string& source,
                                                               const std::string& destination, bool add)
{
    auto info = destinationInfo.find(source);
    if (info != destinationInfo.end()) {
        auto& destinations = info->second.destinations;
        const auto known = std::find(destinations.begin(), destinations.end(), destination);
        if (add) {
            if (known != destinations.end())
                return;
            destinations.push_back(destination);
        } else {
            if (known == destinations.end())
                return;
            destinations.erase(known);
        }
    } else {
        if (!add)
            return;
        std::vector<RuleConfig> rules;
        if (!getRulesForSourceAddress(source, rules))
            return;
        info = destinationInfo.emplace(source, RuleDestinationInfo{rules, {destination}}).first;
    }
    for (const RuleConfig& covering : info->second.rules) {
        // Covering rules with table 0 or order 0 get no destination rule.
        if (covering.tableId == 0 || covering.order == 0)
            continue;
        applyDestinationRule(destination, covering, add);
    }
}

// Applies every destination recorded for the source against one covering rule. Used when that rule
// joins or leaves the source's list.
void RuleConfigurator::configureDestinationRulesForSource(const std::string& source, const RuleConfig& covering,
                                                         bool add)
{
    const auto info = destinationInfo.find(source);
    if (info == destinationInfo.end())
        return;
    for (const std::string& destination : info->second.destinations)
        applyDestinationRule(destination, covering, add);
}

void RuleConfigurator::applyDestinationRule(const std::string& destination, const RuleConfig& covering, bool add)
{
    // A destination-only config with fwmark 0, so apply takes the destination branch. It goes
    // through install and remove, so it shares holder counts with equal rules.
    RuleConfig config;
    config.destination = destination;
    config.tableId = covering.tableId;
    config.order = covering.order;
    Rule rule(config, nlHandler);
    if (add)
        install(rule);
    else
        remove(rule);
}

void RuleConfigurator::updateDestinationRules(const RuleConfig& rule, bool add)
{
    // An added rule joins only the first matching source, because of the return. A removed rule is
    // looked for under every matching source, by its toString text.
    for (auto& [source, info] : destinationInfo) {
        if (!checkIfMatchingSubnet(rule.source, source, rule.prefix))
            continue;
        if (add) {
            configureDestinationRulesForSource(source, rule, true);
            info.rules.push_back(rule);
            return;
        }
        const std::string text = rule.toString();
        const auto held = std::find_if(info.rules.begin(), info.rules.end(),
                                       [&](const RuleConfig& r) { return r.toString() == text; });
        if (held != info.rules.end()) {
            configureDestinationRulesForSource(source, rule, false);
            info.rules.erase(held);
        }
    }
}

// Takes the first record with that mark in map order. The key is parsed with base 0 and is not
// checked.
bool RuleConfigurator::getTableIdAndOrderForMark(const std::string& markKey, unsigned char& table,
                                                 unsigned short& order)
{
    const uint32_t mark = number32(markKey);
    for (const auto& entry : ruleConfig) {
        if (entry.second.fwmark == mark) {
            table = entry.second.tableId;
            order = entry.second.order;
            return true;
        }
    }
    return false;
}

bool RuleConfigurator::configureRuleForMark(const std::string& markKey, const std::string& fwmark,
                                            const std::string& address, bool add)
{
    // Without a mark or a whole source address the kernel would be asked for a rule that
    // sends all traffic to the table, or to delete whichever rule of that table and order
    // comes first; and the refused command must not take or free a slot.
    uint32_t mark = 0;
    if (!markOf(fwmark, mark)) {
        syslog(LOG_ERR, "Invalid fwmark [%s]", fwmark.c_str());
        return false;
    }
    const bool isIpv4 = address.find('.') != std::string::npos;
    if (!pellard::isAddress(address, isIpv4 ? AF_INET : AF_INET6)) {
        syslog(LOG_ERR, "Invalid ipAddr [%s]", address.c_str());
        return false;
    }
    unsigned char table = 0;
    unsigned short order = 0;
    if (!getTableIdAndOrderForMark(markKey, table, order))
        return true;
    RuleConfig config;
    config.order = order;
    config.tableId = table;
    config.source = address;
    config.fwmark = mark;
    Rule rule(config, nlHandler);
    // The result is ignored, so a refused add or delete still returns true.
    verifyAndHandleRule(isIpv4, add, rule);
    return true;
}

bool RuleConfigurator::verifyAndHandleRule(bool isIpv4, bool add, Rule& rule)
{
    // At most two mark rules per family in force; the count wraps as an 8-bit value.
    uint8_t& count = isIpv4 ? markCountV4 : markCountV6;
    if (add) {
        // Trace from 0: two adds install rules (1, 2). A third makes 3 and is refused, yet the
        // count stays. The next delete makes 2 and is refused, absorbing that add, and deletes at
        // 1 and 0 remove. A delete at 0 wraps to 255 and is refused.
        ++count;
        return count < 3 ? install(rule) : false;
    }
    --count;
    return count < 2 ? remove(rule) : false;
}

void RuleConfigurator::prepareAddAndDeleteList(std::map<std::string, RuleConfig>& newRules,
                                               std::vector<RuleConfig>& addList, std::vector<RuleConfig>& deleteList)
{
    // The diff is by content alone, so a record that is only renamed is neither deleted nor added.
    const auto olds = sortedValues(ruleConfig);
    const auto news = sortedValues(newRules);
    std::set_difference(olds.begin(), olds.end(), news.begin(), news.end(), std::back_inserter(deleteList), byHash);
    std::set_difference(news.begin(), news.end(), olds.begin(), olds.end(), std::back_inserter(addList), byHash);
}

void RuleConfigurator::deleteConfig(std::vector<RuleConfig>& deleteList)
{
    for (const RuleConfig& record : deleteList) {
        // Found by hash equality within the bucket of its order. A record with no matching Rule is
        // skipped.
        auto& rules = orderToRules[record.order];
        const auto rule =
            std::find_if(rules.begin(), rules.end(), [&](const Rule& r) { return r.isEqual(record); });
        if (rule == rules.end())
            continue;
        remove(*rule);
        // Erased only after remove, which still reads the rule.
        rules.erase(rule);
        updateDestinationRules(record, false);
    }
}

void RuleConfigurator::addConfig(std::vector<RuleConfig>& addList)
{
    for (const RuleConfig& record : addList) {
        Rule rule(record, nlHandler);
        orderToRules[record.order].push_back(rule);
        install(rule);
        updateDestinationRules(record, true);
    }
}

void RuleConfigurator::updateConfig(std::map<std::string, RuleConfig>& newRules)
{
    std::vector<RuleConfig> addList, deleteList;
    prepareAddAndDeleteList(newRules, addList, deleteList);
    Tamber::Lock<Tamber::Mutex> lock(mutex);
    // Deletions go first. When a deleted and an added record share a kernel key, the kernel rule
    // is deleted and then added again rather than counted twice.
    if (!deleteList.empty())
        deleteConfig(deleteList);
    if (!addList.empty())
        addConfig(addList);
    ruleConfig = newRules;
}
