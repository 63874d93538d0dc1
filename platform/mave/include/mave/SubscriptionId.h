#pragma once

#include <cstdint>

namespace mave {

// Identifier of a view's subscription; the default (0) names none.
struct SubscriptionId {
    std::uint64_t value = 0;
    explicit operator bool() const { return value != 0; }
};

inline bool operator==(SubscriptionId a, SubscriptionId b) { return a.value == b.value; }
inline bool operator!=(SubscriptionId a, SubscriptionId b) { return a.value != b.value; }
inline bool operator<(SubscriptionId a, SubscriptionId b) { return a.value < b.value; }

} // namespace mave
