#pragma once

#include "oam/BaseLogger.h"

#include <cstdint>
#include <functional>
#include <set>
#include <utility>

namespace oamtoolkit {
namespace tools {

// Calls one operation on every client of a list, handing each a confirmation callable,
// and runs a completion once every client has confirmed. One broadcast at a time.
//
//   idle --call--> in progress --last confirmation: completion runs--> idle
//
// A confirmation belongs to its broadcast: one that comes after its broadcast has ended
// (a second confirmation, or a late one during a newer broadcast) is logged as not
// awaited, counts for nothing and runs no completion; the lines that follow a
// confirmation follow it too. The object and its clients must outlive every
// confirmation callable still to be called.
template <class Client>
class ConfirmedBroadcast {
public:
    ConfirmedBroadcast() : logger_("ConfirmedBroadcast") {}
    ConfirmedBroadcast(ConfirmedBroadcast const&) = delete;
    ConfirmedBroadcast& operator=(ConfirmedBroadcast const&) = delete;

    // `operation` is a member function of the client's class whose first parameter is
    // std::function<void()>, the confirmation, followed by `args`.
    template <class Clients, class Operation, class... Args>
    void call(std::function<void()> completion, Clients& clients, Operation operation, Args const&... args)
    {
        if (inProgress()) {
            logger_ << oam::error << "Trying to broadcast but last broadcast not finished. Rejecting.";
            return;
        }
        const std::uint64_t broadcast = ++broadcast_;
        for (auto const& client : clients)
            waiting_.insert(client);
        completion_ = std::move(completion);
        logger_ << oam::debug << "Broadcasting message to: " << waiting_.size()
                << " clients. Waiting for confirmation.";
        if (waiting_.empty()) {
            allClientsConfirmed();
            return;
        }
        for (auto const& client : clients) {
            std::function<void()> confirmation = [this, client, broadcast] { confirm(client, broadcast); };
            ((*client).*operation)(confirmation, args...);
        }
    }

    void clientConfirmation(Client client) { confirmed(waiting_.erase(client) != 0); }

    void allClientsConfirmed()
    {
        logger_ << oam::info << "All clients confirmed message. Lunching callback.";
        // A confirmation that comes while the completion runs finds it still stored: it
        // is not run a second time.
        if (completion_ && !completing_) {
            completing_ = true;
            completion_();
            // Cleared only now: a completion that starts a new broadcast here is refused.
            completion_ = nullptr;
            completing_ = false;
        }
        logger_ << oam::info << "Callback finished..";
    }

    bool inProgress() const { return !waiting_.empty() || static_cast<bool>(completion_); }

private:
    void confirm(Client client, std::uint64_t broadcast)
    {
        // One of an earlier broadcast is not awaited, even where the newer one awaits
        // the same client.
        confirmed(broadcast == broadcast_ && waiting_.erase(client) != 0);
    }

    void confirmed(bool awaited)
    {
        if (!awaited)
            logger_ << oam::error << "Problem with deleting client.";
        if (waiting_.empty())
            allClientsConfirmed();
        else
            logger_ << oam::info << "Still waiting for: " << waiting_.size() << " clients.";
    }

    oam::BaseLogger<0x300001, 255> logger_;
    std::set<Client> waiting_;
    std::function<void()> completion_;
    bool completing_ = false;
    std::uint64_t broadcast_ = 0;
};

} // namespace tools
} // namespace oamtoolkit
