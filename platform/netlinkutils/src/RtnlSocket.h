#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

struct mnl_socket;
struct nlmsghdr;

namespace netlinkutils {

// One NETLINK_ROUTE socket, opened once, with one request and its answer in flight at a
// time: callers on several threads are served one after the other.
class RtnlSocket {
public:
    RtnlSocket();
    ~RtnlSocket();
    RtnlSocket(const RtnlSocket&) = delete;
    RtnlSocket& operator=(const RtnlSocket&) = delete;

    bool good() const { return socket_ != nullptr; }
    // Why the socket could not be opened (strerror text), when it could not.
    const std::string& openError() const { return openError_; }

    // Sends the request built by `build` (given the sequence number, the buffer and its
    // size; returning the length or 0) and waits for its acknowledgement. 0 when the
    // kernel accepted it, else the positive errno of its refusal or of the socket.
    template <typename Build>
    int request(Build build)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!good())
            return EBADF;
        flushBatch();
        const uint32_t seq = ++seq_;
        const size_t length = build(seq, sendBuffer_.data(), sendBuffer_.size());
        if (length == 0)
            return EMSGSIZE;
        return transact(seq, length);
    }

    // As `request`, but while the calling thread holds a batch open the request is only
    // queued: `done` gets its answer when the batch is sent (at the latest when it is
    // closed, or before another thread's request) and the call returns -1. Otherwise
    // `done` gets the answer at once, which is also returned.
    template <typename Build>
    int request(Build build, std::function<void(int)> done)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!good() || !batching_ || batchOwner_ != std::this_thread::get_id()) {
            lock.unlock();
            const int error = request(build);
            done(error);
            return error;
        }
        if (sendBuffer_.size() - batchLength_ < maxRequest)
            flushBatch();
        const uint32_t seq = ++seq_;
        const size_t length = build(seq, sendBuffer_.data() + batchLength_, maxRequest);
        if (length == 0) {
            lock.unlock();
            done(EMSGSIZE);
            return EMSGSIZE;
        }
        batchLength_ += length;
        pending_.push_back({seq, std::move(done)});
        return -1;
    }

    // Many requests in one send, their answers read together: a start that installs
    // thousands of routes makes two system calls per batch instead of per route.
    void beginBatch();
    void endBatch();

    // Index of the interface that holds `address` (family AF_INET or AF_INET6, network
    // byte order); 0 when none does or the dump fails.
    uint32_t interfaceOf(uint8_t family, const void* address);

private:
    // Room one request may take in the send buffer (far more than a route or rule needs).
    static constexpr size_t maxRequest = 1024;
    struct Pending {
        uint32_t seq;
        std::function<void(int)> done;
    };

    // Sends what the batch holds and hands each answer to its request; the lock is held.
    void flushBatch();
    int transact(uint32_t seq, size_t length);
    int sendAll(size_t length);

    mnl_socket* socket_ = nullptr;
    std::string openError_;
    uint32_t portId_ = 0;
    uint32_t seq_ = 0;
    std::mutex mutex_;
    std::vector<char> sendBuffer_;
    std::vector<char> receiveBuffer_;
    bool batching_ = false;
    std::thread::id batchOwner_;
    size_t batchLength_ = 0;
    std::vector<Pending> pending_;
    std::vector<char> batchReceive_;
};

} // namespace netlinkutils
