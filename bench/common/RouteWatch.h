#pragma once

// The kernel's announcements of new IPv4 routes in one table, counted by a listener on
// the IPv4 route group. Passive: a dump such as `ip route show` takes the routing lock
// that the installer under measurement needs, and would skew what it measures.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace routebench {

class RouteWatch {
public:
    using Clock = std::chrono::steady_clock;

    explicit RouteWatch(uint8_t table) : table_(table), seen_(size_t(1) << 24, false)
    {
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        // Far more than a run's announcements take, should the listener fall behind.
        const int room = 512 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room));
        const timeval tick{0, 100000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof(tick));
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_groups = RTMGRP_IPV4_ROUTE;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
            std::perror("RouteWatch");
        thread_ = std::thread([this] { listen(); });
    }
    ~RouteWatch()
    {
        stopping_ = true;
        thread_.join();
        ::close(fd_);
    }
    RouteWatch(const RouteWatch&) = delete;
    RouteWatch& operator=(const RouteWatch&) = delete;

    // Forgets every route seen: the next announcements count from zero.
    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::fill(seen_.begin(), seen_.end(), false);
        count_ = 0;
        first_.reset();
        last_ = Clock::time_point();
    }

    // When the `count`-th distinct route since reset() was announced; nothing when that
    // did not happen within `patience`.
    std::optional<Clock::time_point> waitFor(size_t count, std::chrono::seconds patience)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        target_ = count;
        const bool reached = changed_.wait_for(lock, patience, [&] { return count_ >= count; });
        target_ = SIZE_MAX;
        if (!reached)
            return std::nullopt;
        return last_;
    }

    // When the first route since reset() was announced.
    std::optional<Clock::time_point> first()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_;
    }

    size_t seen()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

    // Times the listener fell behind and counted the table instead (a dump).
    size_t resyncs() const { return resyncs_; }

private:
    // Routes of /24 are told apart by their top 24 bits.
    void mark(uint32_t networkOrder, Clock::time_point when)
    {
        const uint32_t key = ntohl(networkOrder) >> 8;
        if (seen_[key])
            return;
        seen_[key] = true;
        ++count_;
        if (!first_)
            first_ = when;
        last_ = when;
    }

    // Marks each new route of the table in the messages; `done` is set at a dump's end.
    void read(const char* data, size_t length, Clock::time_point when, bool& done)
    {
        for (auto* message = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
                done = true;
                continue;
            }
            if (message->nlmsg_type != RTM_NEWROUTE)
                continue;
            const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
            if (route->rtm_family != AF_INET || route->rtm_dst_len != 24)
                continue;
            uint32_t table = route->rtm_table;
            std::optional<uint32_t> destination;
            int left = static_cast<int>(RTM_PAYLOAD(message));
            for (auto* attr = RTM_RTA(route); RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
                if (attr->rta_type == RTA_TABLE && RTA_PAYLOAD(attr) == 4)
                    std::memcpy(&table, RTA_DATA(attr), 4);
                else if (attr->rta_type == RTA_DST && RTA_PAYLOAD(attr) == 4)
                    destination = *static_cast<const uint32_t*>(RTA_DATA(attr));
            }
            if (table == table_ && destination) {
                std::lock_guard<std::mutex> lock(mutex_);
                mark(*destination, when);
                if (count_ >= target_)
                    changed_.notify_all();
            }
        }
    }

    // Announcements were lost: the table as it is now, by a dump on a socket of its own.
    void resync()
    {
        ++resyncs_;
        const int dump = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        struct {
            nlmsghdr head;
            rtmsg body;
        } request{};
        request.head.nlmsg_len = sizeof(request);
        request.head.nlmsg_type = RTM_GETROUTE;
        request.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.body.rtm_family = AF_INET;
        if (dump < 0 || ::send(dump, &request, sizeof(request), 0) < 0) {
            ::close(dump);
            return;
        }
        std::vector<char> buffer(1 << 16);
        for (bool done = false; !done;) {
            const ssize_t n = ::recv(dump, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            read(buffer.data(), static_cast<size_t>(n), Clock::now(), done);
        }
        ::close(dump);
    }

    void listen()
    {
        std::vector<char> buffer(1 << 16);
        while (!stopping_) {
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            const auto when = Clock::now();
            if (n < 0) {
                if (errno == ENOBUFS)
                    resync();
                continue;
            }
            bool done = false;
            read(buffer.data(), static_cast<size_t>(n), when, done);
        }
    }

    const uint8_t table_;
    int fd_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> seen_;
    size_t count_ = 0;
    size_t target_ = SIZE_MAX;
    std::optional<Clock::time_point> first_;
    Clock::time_point last_;
    std::atomic<size_t> resyncs_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace routebench
