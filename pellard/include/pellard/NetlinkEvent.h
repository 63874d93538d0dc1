#pragma once

#include "pellard/FwdEntry.h"

#include <boost/property_tree/ptree_fwd.hpp>
#include <optional>
#include <string>
#include <variant>

// The texts of the netlink-event daemon (Vantle), read into what they say apart from
// what the listener does about them: nothing here logs, reads the system or changes a
// route, so the tests and the fuzzer take it alone.
//
// A text is a tag ("[EVENT]" or "[STATE]", 7 characters) and a JSON object whose
// members are read as strings at the top level (a JSON number reads as its text, a
// missing member as the empty text). An event whose JSON, addresses or prefix lengths do
// not parse, or whose prefix is longer than its family allows, is refused as a whole.
// Numbers that are only taken over (MTU, preference, table id) are read as far as they
// are numbers, 0 when they are none, and the event keeps its effect.
namespace pellard::netlinkevent {

// A link that came up: deferred routes are retried through its addresses, and its MTU
// is taken over by its forwarding entries.
struct LinkUp {
    std::string interface;
    unsigned int mtu = 0;
};

// A new IPv4 interface address: deferred routes are retried through it.
struct AddressAdded {
    ipAddr address;
};

// A change of an IPv4 route ("action" passed on as the event names it).
struct RouteChanged {
    std::string action;
    std::string interface;
    // A direct PPP route added to the main table makes its peer reachable: that peer.
    std::optional<ipAddr> peer;
    // The route as a forwarding entry; none when its table is not one whose routes are
    // kept.
    std::optional<FwdEntry> entry;
};

// A text that is dropped, with the line the listener logs for it.
struct Refusal {
    int priority;
    std::string line;
};

// An empty object, or one of a kind the listener does not follow: dropped quietly.
using None = std::monostate;

using Event = std::variant<None, Refusal, LinkUp, AddressAdded, RouteChanged>;

// One packet's text.
Event decode(const std::string& text);

// Reads `json` into `tree`; false with the reader's message in `error`. Texts nested
// deeper than any event are refused before the reader, which recurses per level, sees
// them.
bool populatePtree(const std::string& json, boost::property_tree::ptree& tree, std::string& error);
// Fills the entry from a route event; false when its table is not one to keep.
bool fillForwardingEntry(const boost::property_tree::ptree& tree, FwdEntry& entry);
// The mask of the address's family with the prefix length's top bits set, in address
// form; the length is read as an int of which the low 8 bits count.
std::string cidrToNetmask(const std::string& address, const std::string& prefixLength);
// Tables whose routes are kept: 34 to 99, 102 to 133 and the main table.
bool validate(int tableId);

} // namespace pellard::netlinkevent
