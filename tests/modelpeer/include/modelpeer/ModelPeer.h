#pragma once

// A model peer: plays the rest of the model on a component's communication point. It
// speaks the model messages on its own (a SOCK_SEQPACKET client, JSON by hand) and
// keeps what the component publishes: the MOs the component created or updated and not
// deleted since, by name.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace modelpeer {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr unsigned short updateNotification = 0x3623;
constexpr unsigned short operationExecuted = 0x3625;
constexpr unsigned short executorRegistered = 0x3628;
constexpr unsigned short executionRequest = 0x362A;
constexpr unsigned short registry = 0x1B9C;

struct Message {
    unsigned short id = 0;
    std::string payload;
};

class ModelPeer {
public:
    ModelPeer() = default;
    ~ModelPeer();
    ModelPeer(ModelPeer const&) = delete;
    ModelPeer& operator=(ModelPeer const&) = delete;

    // Connects, retrying until the socket accepts or the time is up.
    bool connect(std::string const& path, std::chrono::milliseconds timeout = 10s);
    bool connected() const { return fd_ >= 0; }
    void close();

    bool send(unsigned short id, std::string const& payload);
    // One packet of exactly these bytes, identifier or not (an empty one too).
    bool sendRaw(std::string const& packet);
    // The next message, or none when nothing came in time (or the component left).
    std::optional<Message> receive(std::chrono::milliseconds timeout);

    // Says hello until the component's model service answers; its answer.
    std::optional<Json> hello(std::chrono::milliseconds timeout = 10s);
    // Waits until the component has handled everything sent before (and what that set
    // off on its loop).
    bool sync(std::chrono::milliseconds timeout = 10s);

    // Update notifications: each call is one message, one commit on the component.
    bool update(Json created, Json updated = Json::array(), Json deleted = Json::array());
    bool create(Json mos) { return update(std::move(mos)); }
    bool remove(std::vector<std::string> const& dns);
    // Sends a fixture file in messages of at most `perMessage` MOs.
    bool loadFixture(std::string const& path, std::string& error, std::size_t perMessage = 200);

    // Reads messages for `timeout` (or until `done` holds) and keeps what they say.
    void pump(std::chrono::milliseconds timeout, std::function<bool()> const& done = nullptr);
    // Keeps what a message received by hand says, as pump does (and answers an
    // execution request).
    void keep(Message const& message);
    // Waits until the component has published at least `count` MOs of the class; those
    // it knows, in name order.
    std::vector<Json> waitFor(std::string const& className, std::size_t count = 1,
                              std::chrono::milliseconds timeout = 10s);

    std::map<std::string, Json> const& known() const { return known_; }
    std::vector<Json> ofClass(std::string const& className) const;
    // How many of the known MOs are of the class (without copying them).
    std::size_t countOf(std::string const& className) const;
    std::vector<Json> const& updates() const { return updates_; }
    std::vector<Message> const& others() const { return others_; }
    // What to answer the component's execution requests (status per call).
    std::function<unsigned(Json const& mo)> executor;

private:
    void forget(std::map<std::string, Json>::iterator it);

    int fd_ = -1;
    std::vector<char> buffer_;   // one packet's room, made once
    std::map<std::string, Json> known_;
    std::map<std::string, std::size_t> counts_;   // of known_, by class
    std::vector<Json> updates_;
    std::vector<Message> others_;
    std::vector<Json> registryReplies_;
    std::uint64_t syncToken_ = 0;
};

// MO JSON helpers.
Json mo(std::string const& dn, Json data = Json::object(), bool local = false);
Json unique(std::string const& parent, std::string const& className, Json data = Json::object());

} // namespace modelpeer
