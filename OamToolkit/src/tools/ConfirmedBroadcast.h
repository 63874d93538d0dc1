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
// (a second confirmation, or a late one during a newer broadcast) changes nothing. The
// object and its clients must outlive every confirmation callable still to be called.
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

    void clientConfirmation(Client client)
    {
        if (waiting_.erase(client) == 0) {
            logger_ << oam::error << "Problem with deleting client.";
            // Nothing was awaited from it: a completion already ran or is running.
            if (waiting_.empty())
                return;
        }
        if (waiting_.empty())
            allClientsConfirmed();
        else
            logger_ << oam::info << "Still waiting for: " << waiting_.size() << " clients.";
    }

    void allClientsConfirmed()
    {
        logger_ << oam::info << "All clients confirmed message. Lunching callback.";
        if (completion_)
            completion_();
        // Cleared only now: a completion that starts a new broadcast here is refused.
        completion_ = nullptr;
        logger_ << oam::info << "Callback finished..";
    }

    bool inProgress() const { return !waiting_.empty() || static_cast<bool>(completion_); }

private:
    void confirm(Client client, std::uint64_t broadcast)
    {
        if (broadcast != broadcast_ || !inProgress()) {
            logger_ << oam::error << "Problem with deleting client.";
            return;
        }
        clientConfirmation(client);
    }

    oam::BaseLogger<0x300001, 255> logger_;
    std::set<Client> waiting_;
    std::function<void()> completion_;
    std::uint64_t broadcast_ = 0;
};

} // namespace tools
} // namespace oamtoolkit
