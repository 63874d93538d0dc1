#pragma once

#include "netlinkutils/RuleNetlink.h"
#include "nubo/SmartPointer.h"
#include "pellard/Config.h"

#include <string>

// A policy rule that installs and removes itself through the RuleNetlink object it
// shares with the configurator that made it. Which kernel rule it is follows its fields:
// a mark rule when it has a mark, else a destination rule when it has a destination,
// else a source rule.
class Rule : public RuleConfig {
public:
    Rule(const RuleConfig& config, nubo::SmartPointer<RuleNetlink> nlHandler);

    // True when the kernel accepted; a refusal is logged.
    bool addRule();
    bool delRule();

    bool isEqual(const RuleConfig& other) const;
    std::string toString() const;

    // The kernel rule this rule stands for: two rules with one key are one kernel rule.
    std::string kernelKey() const;

private:
    bool apply(bool add);

    nubo::SmartPointer<RuleNetlink> nlHandler;
};
