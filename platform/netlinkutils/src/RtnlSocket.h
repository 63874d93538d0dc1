#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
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
        const uint32_t seq = ++seq_;
        const size_t length = build(seq, sendBuffer_.data(), sendBuffer_.size());
        if (length == 0)
            return EMSGSIZE;
        return transact(seq, length);
    }

    // Index of the interface that holds `address` (family AF_INET or AF_INET6, network
    // byte order); 0 when none does or the dump fails.
    uint32_t interfaceOf(uint8_t family, const void* address);

private:
    int transact(uint32_t seq, size_t length);
    int sendAll(size_t length);

    mnl_socket* socket_ = nullptr;
    std::string openError_;
    uint32_t portId_ = 0;
    uint32_t seq_ = 0;
    std::mutex mutex_;
    std::vector<char> sendBuffer_;
    std::vector<char> receiveBuffer_;
};

} // namespace netlinkutils
