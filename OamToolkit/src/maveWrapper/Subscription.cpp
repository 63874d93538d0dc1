/*
 * Wraps one subscription in one of two modes, chosen by the adapter's supportDeprecated. The view
 * form subscribes with a class list and keeps the returned id; the other form keeps a handler. The
 * destructor and extendSubscription ask the adapter again and act on the mode it reports.
 */
#include "maveWrapper/Subscription.h"

#include "maveWrapper/MaveProxy2MaveViewAdapter.h"

#include "oam/detail/Syslog.h"

#include <algorithm>

namespace oamtoolkit {
namespace mavewrapper {

Subscription::Subscription(std::shared_ptr<MaveProxy2MaveViewAdapter> adapter,
                           std::vector<mave::ClassName> const& classes, NotificationCallback callback)
    : adapter_(std::move(adapter)), callback_(std::move(callback))
{
    if (!adapter_)
        oam::detail::VerificationFailed("ERROR - null pointer provided", "Subscription", __FILE__, __LINE__);
    if (!adapter_->supportDeprecated()) {
        classes_ = classes;
        id_ = adapter_->subscribe(classes_, callback_);
    } else {
        handler_ = adapter_->subscribeHandler(classes, callback_);
    }
}

Subscription::~Subscription()
{
    if (!adapter_->supportDeprecated())
        adapter_->unsubscribe(id_);
    else
        adapter_->unsubscribe(handler_);
}

void Subscription::extendSubscription(std::vector<mave::ClassName> const& classes)
{
    if (adapter_->supportDeprecated()) {
        adapter_->subscribe(handler_, classes);
        return;
    }
    // The view form is renewed, not extended: it unsubscribes, merges the classes and subscribes
    // again under a new id. For example, {B,A} extended by {A,C} becomes {A,B,C}.
    adapter_->unsubscribe(id_);
    classes_.insert(classes_.end(), classes.begin(), classes.end());
    // Sorting comes first because std::unique only removes duplicates that sit next to each other.
    std::sort(classes_.begin(), classes_.end(),
              [](mave::ClassName const& a, mave::ClassName const& b) { return a.cmp(b) < 0; });
    classes_.erase(std::unique(classes_.begin(), classes_.end(),
                               [](mave::ClassName const& a, mave::ClassName const& b) { return a.areEqual(b); }),
                   classes_.end());
    id_ = adapter_->subscribe(classes_, callback_);
}

} // namespace mavewrapper
} // namespace oamtoolkit
