#pragma once

#include "mave/ClassName.h"
#include "mave/ClientUpdateNotification.h"
#include "mave/ImView.h"
#include "mave/SubscriptionId.h"
#include "oam/BaseLogger.h"

#include <boost/optional.hpp>

#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tessel {
namespace ts {

using Notifications = std::vector<mave::ClientUpdateNotification>;
using StateLogger = oam::BaseLogger<0x490006, 255>;

// The task MOs that one phase of a state has written, and its wait for their results:
// the steps every waiting state shares.
//
//   add (each task built) --await--> waiting: each delivery through receive or take
//                                       |
//                                     close: no more deliveries, tasks deleted
//
// A phase ends when every task has answered at least once: a second result under one
// task neither ends it before the others have answered nor keeps it waiting.
class PendingTasks {
public:
    explicit PendingTasks(mave::ClassName resultClass) : resultClass_(std::move(resultClass)) {}

    void add(std::string const& dn);
    // The tasks were not written: nothing to wait for or to delete.
    void clear();
    // In build order.
    std::vector<std::string> const& dns() const { return dns_; }
    // The names taken, for the next task's name.
    std::unordered_set<std::string> const& names() const { return names_; }

    // Widens the view to the result class below each task and subscribes to it. Each
    // delivery goes to `onResults` of `state`, which the subscription keeps alive.
    template <class State>
    void await(mave::ImView& view, std::shared_ptr<State> state, void (State::*onResults)(Notifications const&))
    {
        for (auto const& dn : dns_)
            view.expand({resultClass_}, mave::DistName(dn));
        subscription_ = view.subscribe({resultClass_}, [state, onResults](Notifications const& notifications) {
            // A reference of the call's own: the state may close the subscription, and
            // with it this callback, before it returns.
            const auto keep = state;
            (keep.get()->*onResults)(notifications);
        });
    }

    // The MOs a delivery created below one of the tasks, each with its task, in delivery
    // order. Each counts as its task's answer.
    std::vector<std::pair<mave::storage::MoBaseCPtr, std::string>> take(Notifications const& notifications);

    // One delivery for a phase that folds every result in: logs `where`; no result below
    // the tasks is logged as such; each one is logged (`where`, then `taking`) and handed
    // to `fold` with its task. True once every task has answered.
    template <class Fold>
    bool receive(StateLogger& logger, char const* where, char const* taking, Notifications const& notifications,
                 Fold fold)
    {
        logger << oam::info << where;
        const auto results = take(notifications);
        if (results.empty()) {
            logger << oam::info << where << ": results not from my tasks";
            return false;
        }
        for (auto const& result : results) {
            logger << oam::info << where << taking;
            fold(result.first, result.second);
        }
        return answered_.size() == names_.size();
    }

    // Ends the wait: no more deliveries, and the tasks are deleted (their results with
    // them) and left out of the view. False when the view refused the deletion.
    bool close(mave::ImView& view);

private:
    mave::ClassName resultClass_;
    std::vector<std::string> dns_;
    std::unordered_set<std::string> names_;
    std::unordered_set<std::string> answered_;
    boost::optional<mave::SubscriptionId> subscription_;
};

} // namespace ts
} // namespace tessel
