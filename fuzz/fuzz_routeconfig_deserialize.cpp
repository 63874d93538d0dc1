// The routeconfignubo decoders on outside bytes; what decodes must encode and decode
// back to the same record.
#include "pellard/RouteConfigNubo.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

using namespace routeconfignubo;

namespace {

// The fields a round trip must keep, as a tuple of references, so two records compare member by
// member through the tuple's operator!=.
auto fields(const nubo_route_staticEntry_eventConfig_t& r)
{
    return std::tie(r.tableId, r.destination, r.prefixLength, r.nextHop, r.prefSource, r.preference, r.mtu,
                    r.triggerId);
}

// The forwarding entry compares interfaceName and routeType on top of the static entry's fields; a
// member left out of this tuple is never checked by the round trip.
auto fields(const nubo_route_fwdEntry_eventConfig_t& r)
{
    return std::tie(r.tableId, r.destination, r.prefixLength, r.nextHop, r.prefSource, r.preference, r.mtu,
                    r.triggerId, r.interfaceName, r.routeType);
}

// Encodes a record that decoded, decodes those bytes again and aborts unless both steps succeed
// and every field named by fields() matches; the abort makes the fuzzer keep the input as a crash.
template <typename Record>
void roundTrip(const Record& record)
{
    std::string bytes;
    if (!serialize(record, bytes))
        std::abort();
    Record again;
    if (!deserialize(bytes, again) || fields(again) != fields(record))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    nubo_route_staticEntry_eventConfig_t single;
    if (deserialize(bytes, single))
        roundTrip(single);

    nubo_route_fwdEntry_eventConfig_t entry;
    if (deserialize(bytes, entry))
        roundTrip(entry);

    // An empty list is not checked; any other must re-encode, decode to the same length and match
    // entry by entry at the same index.
    std::vector<nubo_route_fwdEntry_eventConfig_t> list;
    if (deserialize(bytes, list) && !list.empty()) {
        std::string encoded;
        std::vector<nubo_route_fwdEntry_eventConfig_t> again;
        if (!serialize(list, encoded) || !deserialize(encoded, again) || again.size() != list.size())
            std::abort();
        for (size_t i = 0; i < list.size(); ++i)
            if (fields(again[i]) != fields(list[i]))
                std::abort();
    }
    return 0;
}
