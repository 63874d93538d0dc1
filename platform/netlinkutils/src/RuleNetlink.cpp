/*
 * Turns the three rule calls into a RuleRequest and sends it as a single request, so an open batch
 * on the socket is flushed first. Each call starts from baseSpec, with a lookup action, the given
 * table and the order as priority. It then takes the family from the text and parses the address,
 * refusing bad text before any message is built. submit adds or deletes the rule. It treats EEXIST
 * on an add as success, and logs any other refusal with a readable description of the rule.
 */
#include "netlinkutils/RuleNetlink.h"

#include "RtnlSocket.h"
#include "netlinkutils/Requests.h"

#include <arpa/inet.h>
#include <cstring>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <syslog.h>

using netlinkutils::Address;
using netlinkutils::RuleRequest;

namespace {

uint8_t familyOf(const std::string& text)
{
    return text.find('.') != std::string::npos ? AF_INET : AF_INET6;
}

// This is the prefix length of a single host.
uint8_t hostLength(uint8_t family)
{
    return family == AF_INET ? 32 : 128;
}

bool parse(uint8_t family, const std::string& text, Address& out)
{
    // inet_pton gives 1 only for a valid address of that family, and 0 for other text.
    return inet_pton(family, text.c_str(), out.bytes.data()) == 1;
}

// "add rule from 10.0.0.0/8 to 10.1.0.1 fwmark 5 lookup 50 priority 100"
std::string describe(bool add, const RuleRequest& req)
{
    std::string text = add ? "add rule" : "delete rule";
    text += " from ";
    text += req.sourceLength == 0 ? std::string("all")
                                   : netlinkutils::addressText(req.family, req.source) + "/" +
                                         std::to_string(req.sourceLength);
    if (req.destinationLength != 0)
        text += " to " + netlinkutils::addressText(req.family, req.destination) + "/" +
                std::to_string(req.destinationLength);
    if (req.fwmark != 0)
        text += " fwmark " + std::to_string(req.fwmark);
    text += " lookup " + std::to_string(req.table) + " priority " + std::to_string(req.priority);
    return text;
}

int refuseAddress(bool add, const char* role, const std::string& text)
{
    syslog(LOG_ERR, "RuleNetlink: %s rule failed: invalid %s address '%s'", add ? "add" : "delete", role,
           text.c_str());
    return -1;
}

int submit(netlinkutils::RtnlSocket& socket, const RuleRequest& req, bool add)
{
    // With no done callback this waits for the acknowledgement even while a batch is open.
    int error = socket.request([&](uint32_t seq, void* buffer, size_t size) {
        // NLM_F_EXCL: the kernel would otherwise keep a second identical rule, and a later
        // delete would leave the first in force.
        return netlinkutils::buildRuleRequest(req, add ? RTM_NEWRULE : RTM_DELRULE,
                                              add ? NLM_F_CREATE | NLM_F_EXCL : 0, seq, buffer, size);
    });
    // With NLM_F_EXCL, EEXIST means an identical rule is already installed.
    if (add && error == EEXIST)
        error = 0;
    if (error != 0) {
        syslog(LOG_ERR, "RuleNetlink: %s failed: %s", describe(add, req).c_str(), strerror(error));
        return -1;
    }
    return 0;
}

RuleRequest baseSpec(uint8_t family, uint8_t table, uint16_t order)
{
    RuleRequest req;
    req.family = family;
    req.table = table;
    req.priority = order;
    // The action is a lookup in req.table.
    req.action = FR_ACT_TO_TBL;
    return req;
}

} // namespace

RuleNetlink::RuleNetlink() : socket_(std::make_unique<netlinkutils::RtnlSocket>())
{
    if (!socket_->good())
        syslog(LOG_ERR, "RuleNetlink: cannot open the rtnetlink socket: %s", socket_->openError().c_str());
}

RuleNetlink::~RuleNetlink() = default;

int RuleNetlink::configureIpRuleWithFwmarkEnabled(uint8_t table, uint32_t fwmark, bool add, uint16_t order,
                                                  const std::string& source)
{
    RuleRequest req = baseSpec(familyOf(source), table, order);
    req.fwmark = fwmark;
    // An empty source keeps sourceLength 0, so no FRA_SRC is sent and the rule matches from all,
    // with the family IPv6.
    if (!source.empty()) {
        if (!parse(req.family, source, req.source))
            return refuseAddress(add, "source", source);
        req.sourceLength = hostLength(req.family);
    }
    return submit(*socket_, req, add);
}

int RuleNetlink::configureIpRuleWithIpDestination(const std::string& destination, uint8_t table, bool add,
                                                  uint16_t order)
{
    RuleRequest req = baseSpec(familyOf(destination), table, order);
    // An empty destination fails here, since inet_pton refuses it.
    if (!parse(req.family, destination, req.destination))
        return refuseAddress(add, "destination", destination);
    req.destinationLength = hostLength(req.family);
    return submit(*socket_, req, add);
}

int RuleNetlink::configureIpRuleWithIpSourceEnabled(const std::string& source, uint32_t prefix, uint8_t table,
                                                    bool add, uint16_t order)
{
    RuleRequest req = baseSpec(familyOf(source), table, order);
    if (!source.empty()) {
        if (!parse(req.family, source, req.source))
            return refuseAddress(add, "source", source);
        if (prefix > hostLength(req.family)) {
            syslog(LOG_ERR, "RuleNetlink: %s rule failed: prefix %u is too long for %s", add ? "add" : "delete",
                   prefix, source.c_str());
            return -1;
        }
        req.sourceLength = static_cast<uint8_t>(prefix);
    }
    return submit(*socket_, req, add);
}
