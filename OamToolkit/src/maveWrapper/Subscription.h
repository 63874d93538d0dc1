#pragma once

#include "maveWrapper/Types.h"

#include "mave/ClassName.h"

#include <memory>
#include <vector>

namespace oamtoolkit {
namespace mavewrapper {

class MaveProxy2MaveViewAdapter;

// One subscription to MO classes; it lasts exactly as long as this object, which keeps
// the adapter (and its view) alive. Held through std::shared_ptr, never copied.
class Subscription {
public:
    // A null adapter is a failed verification: the object is not made.
    Subscription(std::shared_ptr<MaveProxy2MaveViewAdapter> adapter, std::vector<mave::ClassName> const& classes,
                 NotificationCallback callback);
    ~Subscription();
    Subscription(Subscription const&) = delete;
    Subscription& operator=(Subscription const&) = delete;

    // Adds classes; the view form subscribes again with the sorted union of the classes.
    void extendSubscription(std::vector<mave::ClassName> const& classes);

    SubscriptionId const& id() const { return id_; }
    std::vector<mave::ClassName> const& classes() const { return classes_; }

private:
    std::shared_ptr<MaveProxy2MaveViewAdapter> adapter_;
    NotificationCallback callback_;
    SubscriptionId id_;
    std::vector<mave::ClassName> classes_;
    HandlerPtr handler_;
};

} // namespace mavewrapper
} // namespace oamtoolkit
