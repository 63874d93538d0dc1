#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace netlinkutils {
class RtnlSocket;
}

// Installs and removes policy-routing rules ("lookup <table>") over rtnetlink, one
// request and its acknowledgement at a time on a socket opened with the object. Every
// operation returns 0 when the kernel accepted the request and -1 otherwise; a refusal is
// logged once (LOG_ERR) with the kernel's error text.
//
// Addresses are texts; one holding "." is IPv4, any other IPv6 (the empty one too), and
// a text that is not an address of its family is refused without asking the kernel. The
// order is the rule's priority. Adding a rule that is already installed succeeds and
// installs no second copy.
class RuleNetlink {
public:
    RuleNetlink();
    virtual ~RuleNetlink();
    RuleNetlink(const RuleNetlink&) = delete;
    RuleNetlink& operator=(const RuleNetlink&) = delete;

    // "from <source> fwmark <fwmark> lookup <table>"; an empty source is "from all".
    virtual int configureIpRuleWithFwmarkEnabled(uint8_t table, uint32_t fwmark, bool add, uint16_t order,
                                                 const std::string& source);
    // "to <destination> lookup <table>", the destination as a host address.
    virtual int configureIpRuleWithIpDestination(const std::string& destination, uint8_t table, bool add,
                                                 uint16_t order);
    // "from <source>/<prefix> lookup <table>"; an empty source or prefix 0 is "from all".
    virtual int configureIpRuleWithIpSourceEnabled(const std::string& source, uint32_t prefix, uint8_t table,
                                                   bool add, uint16_t order);

private:
    std::unique_ptr<netlinkutils::RtnlSocket> socket_;
};
