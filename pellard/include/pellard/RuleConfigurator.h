#pragma once

#include "netlinkutils/RuleNetlink.h"
#include "nubo/SmartPointer.h"
#include "pellard/Config.h"
#include "pellard/Rule.h"
#include "tamber/Mutex.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Owns the policy rules: installs the configured ones at construction, applies reloads
// by difference, and serves the rules that commands make at run time: destination rules
// (a destination sent to the table of every configured rule covering a source) and mark
// rules (at most two per family in force).
//
// Several recorded rules can be one kernel rule (the kernel keeps one copy): each kernel
// rule is counted, and removing one of its holders leaves it installed for the others.
//
// Main thread only (start, commands, reload).
class RuleConfigurator {
public:
    explicit RuleConfigurator(std::map<std::string, RuleConfig>& rules);
    ~RuleConfigurator();
    RuleConfigurator(const RuleConfigurator&) = delete;
    RuleConfigurator& operator=(const RuleConfigurator&) = delete;

    void updateConfig(std::map<std::string, RuleConfig>& newRules);
    void configureDestinationRuleForSourceAddress(const std::string& source, const std::string& destination,
                                                  bool add);
    // False (logged, nothing changed) when the mark is not one the ini allows (1 to 99) or
    // the address does not parse; a mark key that no configured rule has does nothing.
    bool configureRuleForMark(const std::string& markKey, const std::string& fwmark, const std::string& address,
                              bool add);

    // Is `a` inside the subnet `b`/`prefix` (or the other way round)?
    static bool checkIfMatchingSubnet(const std::string& a, const std::string& b, const unsigned int& prefix);

    struct RuleDestinationInfo {
        std::vector<RuleConfig> rules;
        std::vector<std::string> destinations;
    };

private:
    void prepareOrderToRuleMap();
    void prepareAddAndDeleteList(std::map<std::string, RuleConfig>& newRules, std::vector<RuleConfig>& addList,
                                 std::vector<RuleConfig>& deleteList);
    void addConfig(std::vector<RuleConfig>& addList);
    void deleteConfig(std::vector<RuleConfig>& deleteList);
    void updateDestinationRules(const RuleConfig& rule, bool add);
    void configureDestinationRulesForSource(const std::string& source, const RuleConfig& rule, bool add);
    bool getRulesForSourceAddress(const std::string& address, std::vector<RuleConfig>& rules);
    bool getTableIdAndOrderForMark(const std::string& markKey, unsigned char& table, unsigned short& order);
    bool verifyAndHandleRule(bool isIpv4, bool add, Rule& rule);

    // Kernel changes through the holder count of each kernel rule.
    bool install(Rule& rule);
    bool remove(Rule& rule);
    // The rule sending traffic to `destination` by the table and order of `covering`.
    void applyDestinationRule(const std::string& destination, const RuleConfig& covering, bool add);

    std::map<uint16_t, std::vector<Rule>> orderToRules;
    std::map<std::string, RuleConfig> ruleConfig;
    nubo::SmartPointer<RuleNetlink> nlHandler;
    Tamber::Mutex mutex;
    std::map<std::string, RuleDestinationInfo> destinationInfo;
    uint8_t markCountV4 = 0;
    uint8_t markCountV6 = 0;
    std::map<std::string, unsigned> holders;
};
