/*
 * Client side of a component's model service over a Unix SOCK_SEQPACKET socket, where each packet
 * is a two-byte big-endian message identifier followed by JSON text. pump receives packets until a
 * predicate holds or time runs out and hands each to keep. keep mirrors the published MOs in
 * known_ by name and counts_ by class, records update notifications and registry replies, answers
 * execution requests through executor, and stores the remaining messages. hello, sync and waitFor
 * send a request or simply wait, then pump until the matching reply or state shows up.
 */
#include "modelpeer/ModelPeer.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace modelpeer {

namespace {
using Clock = std::chrono::steady_clock;

// Clamped at 0, so poll never gets a negative timeout, which would mean waiting forever.
int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}
} // namespace

Json mo(std::string const& dn, Json data, bool local)
{
    return Json{{"dn", dn}, {"local", local}, {"data", std::move(data)}};
}

Json unique(std::string const& parent, std::string const& className, Json data)
{
    return Json{{"parent", parent}, {"class", className}, {"data", std::move(data)}};
}

ModelPeer::~ModelPeer()
{
    close();
}

void ModelPeer::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

// Retries every 20 ms, with a fresh socket for each attempt, until connect succeeds or the timeout
// passes. The path must be shorter than sun_path so the NUL copied by memcpy fits.
bool ModelPeer::connect(std::string const& path, std::chrono::milliseconds timeout)
{
    close();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path))
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return false;
        // Asks for a 4 MiB send buffer. SO_SNDBUFFORCE needs privilege, so when it fails the
        // ordinary SO_SNDBUF request is tried instead.
        int size = 4 << 20;
        if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
            return true;
        close();
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

// High byte first: 0x3623 goes out as the bytes 0x36, 0x23.
bool ModelPeer::send(unsigned short id, std::string const& payload)
{
    std::string packet;
    packet.push_back(static_cast<char>(id >> 8));
    packet.push_back(static_cast<char>(id & 0xff));
    packet += payload;
    return sendRaw(packet);
}

// True only when the whole packet left in one send. MSG_NOSIGNAL turns a closed socket into an
// error instead of SIGPIPE.
bool ModelPeer::sendRaw(std::string const& packet)
{
    return fd_ >= 0 &&
           ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
}

// Waits up to timeout for one packet and returns nullopt on a timeout or a poll failure, keeping
// the socket. EOF or a recv error closes the socket. A packet under 2 bytes gives an empty
// Message. The buffer holds 1 MiB plus 16 bytes; a longer seqpacket is cut to that size.
std::optional<Message> ModelPeer::receive(std::chrono::milliseconds timeout)
{
    if (fd_ < 0)
        return std::nullopt;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0)
        return std::nullopt;
    buffer_.resize((1 << 20) + 16);
    const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
    if (n <= 0) {
        close();
        return std::nullopt;
    }
    if (n < 2)
        return Message{};
    Message message;
    message.id = static_cast<unsigned short>((static_cast<unsigned char>(buffer_[0]) << 8) |
                                             static_cast<unsigned char>(buffer_[1]));
    message.payload.assign(buffer_.data() + 2, static_cast<size_t>(n) - 2);
    return message;
}

// Lowers the class count and removes it at zero, so counts_ holds only classes still present.
void ModelPeer::forget(std::map<std::string, Json>::iterator it)
{
    auto count = counts_.find(it->second.value("class", ""));
    if (count != counts_.end() && --count->second == 0)
        counts_.erase(count);
    known_.erase(it);
}

void ModelPeer::keep(Message const& message)
{
    // Parsing does not throw; unparsable text becomes a discarded value and matches none of the
    // object branches below.
    Json j = Json::parse(message.payload, nullptr, false);
    if (message.id == updateNotification && j.is_object()) {
        for (char const* section : {"created", "updated"})
            if (j.contains(section) && j[section].is_array())
                for (auto const& item : j[section])
                    if (item.is_object() && item.contains("dn") && item["dn"].is_string()) {
                        // A name seen again replaces the old MO; forgetting it first keeps counts_
                        // right when the class changed.
                        auto known = known_.find(item["dn"].get<std::string>());
                        if (known != known_.end())
                            forget(known);
                        known_.emplace(item["dn"].get<std::string>(), item);
                        ++counts_[item.value("class", "")];
                    }
        if (j.contains("deleted") && j["deleted"].is_array())
            for (auto const& dn : j["deleted"])
                if (dn.is_string()) {
                    // Everything below a deleted name went with it: the names that start
                    // with it and "/" lie together in the map's order.
                    const std::string name = dn.get<std::string>();
                    const std::string below = name + "/";
                    if (auto it = known_.find(name); it != known_.end())
                        forget(it);
                    auto it = known_.lower_bound(below);
                    // forget(it++) advances the iterator before the element is erased.
                    while (it != known_.end() && it->first.compare(0, below.size(), below) == 0)
                        forget(it++);
                }
        updates_.push_back(std::move(j));
        return;
    }
    if (message.id == registry && j.is_object()) {
        registryReplies_.push_back(std::move(j));
        return;
    }
    if (message.id == executionRequest && j.is_object() && j.contains("id")) {
        // Replies with executor's status, or 2 when no executor is set, echoing the request's id.
        const unsigned status = executor ? executor(j.value("mo", Json())) : 2u;
        send(operationExecuted, Json{{"id", j["id"]}, {"status", status}}.dump());
    }
    others_.push_back(message);
}

// done is checked before every receive, so a predicate that already holds receives nothing. The
// loop also ends when receive returns nothing: timeout, error or closed socket.
void ModelPeer::pump(std::chrono::milliseconds timeout, std::function<bool()> const& done)
{
    const auto deadline = Clock::now() + timeout;
    while (!(done && done())) {
        auto message = receive(std::chrono::milliseconds(remainingMs(deadline)));
        if (!message)
            return;
        keep(*message);
    }
}

std::optional<Json> ModelPeer::hello(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    // The component may not have set its model service up yet: ask again until it answers.
    while (Clock::now() < deadline && connected()) {
        registryReplies_.clear();
        if (!send(registry, R"({"op":"hello"})"))
            return std::nullopt;
        // Each round waits at most 200 ms for a reply; non-hello replies are discarded by the
        // clear in the next round.
        pump(std::min<std::chrono::milliseconds>(200ms, std::chrono::milliseconds(remainingMs(deadline))), [&] {
            return !registryReplies_.empty();
        });
        for (auto const& reply : registryReplies_)
            if (reply.value("op", "") == "hello")
                return reply;
    }
    return std::nullopt;
}

bool ModelPeer::sync(std::chrono::milliseconds timeout)
{
    // A fresh token per call keeps a late reply to an earlier sync from counting for this one.
    const std::uint64_t token = ++syncToken_;
    registryReplies_.clear();
    if (!send(registry, Json{{"op", "sync"}, {"token", token}}.dump()))
        return false;
    bool answered = false;
    pump(timeout, [&] {
        for (auto const& reply : registryReplies_)
            if (reply.value("op", "") == "sync" && reply.value("token", Json()) == Json(token))
                answered = true;
        return answered;
    });
    return answered;
}

// A single MO or other non-array value is wrapped in an array; deleted is sent as given.
bool ModelPeer::update(Json created, Json updated, Json deleted)
{
    if (!created.is_array())
        created = Json::array({created});
    if (!updated.is_array())
        updated = Json::array({updated});
    return send(updateNotification,
                Json{{"created", std::move(created)}, {"updated", std::move(updated)}, {"deleted", std::move(deleted)}}
                    .dump());
}

bool ModelPeer::remove(std::vector<std::string> const& dns)
{
    return update(Json::array(), Json::array(), Json(dns));
}

// Accepts {"mos": [...]} or a bare array and sends batches of perMessage MOs, so 250 MOs at 100 go
// as 100, 100 and 50. Batches sent before a failure stay sent, and error says why.
bool ModelPeer::loadFixture(std::string const& path, std::string& error, std::size_t perMessage)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    Json fixture = Json::parse(text.str(), nullptr, false);
    if (fixture.is_discarded()) {
        error = path + " is not JSON";
        return false;
    }
    Json const& mos = fixture.is_object() ? fixture.value("mos", Json()) : fixture;
    if (!mos.is_array()) {
        error = path + ": expected {\"mos\": [...]} or an array of MOs";
        return false;
    }
    for (std::size_t start = 0; start < mos.size(); start += perMessage) {
        Json part = Json::array();
        for (std::size_t i = start; i < std::min(mos.size(), start + perMessage); ++i)
            part.push_back(mos[i]);
        if (!update(std::move(part))) {
            error = "cannot send to the component";
            return false;
        }
    }
    return true;
}

// Linear scan of known_ in name order, whereas countOf reads counts_.
std::vector<Json> ModelPeer::ofClass(std::string const& className) const
{
    std::vector<Json> found;
    for (auto const& entry : known_)
        if (entry.second.value("class", "") == className)
            found.push_back(entry.second);
    return found;
}

std::size_t ModelPeer::countOf(std::string const& className) const
{
    auto it = counts_.find(className);
    return it == counts_.end() ? 0 : it->second;
}

// Returns every known MO of the class, which may be fewer than count after a timeout.
std::vector<Json> ModelPeer::waitFor(std::string const& className, std::size_t count, std::chrono::milliseconds timeout)
{
    pump(timeout, [&] { return countOf(className) >= count; });
    return ofClass(className);
}

} // namespace modelpeer
