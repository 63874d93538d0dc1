/*
 * Serves route and rule requests over one bound NETLINK_ROUTE socket, one caller at a time under
 * mutex_. A single request is built into sendBuffer_, and transact waits for the NLMSG_ERROR
 * acknowledgement that carries its sequence number. While the owning thread holds a batch open,
 * requests are instead appended back to back in sendBuffer_ and recorded in pending_. flushBatch
 * then sends them in one send and matches the answers by their offset from the first sequence
 * number. Single requests and interfaceOf flush any pending batch first, so batch answers are
 * never read as theirs. The receive timeout set at opening bounds every wait.
 */
#include "RtnlSocket.h"

#include <cerrno>
#include <cstring>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/time.h>
#include <sys/types.h>

namespace netlinkutils {

namespace {
// The kernel answers route and rule requests before send returns; this only keeps a
// caller from hanging for ever should an answer never come.
constexpr time_t answerTimeoutSeconds = 5;
// Room for one dump part of the kernel (it fills parts up to about this size).
constexpr size_t receiveBufferSize = 32768;
} // namespace

// The send buffer must hold a whole batch; the receive buffer holds one dump part.
RtnlSocket::RtnlSocket() : sendBuffer_(MNL_SOCKET_BUFFER_SIZE), receiveBuffer_(receiveBufferSize)
{
    socket_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (socket_ == nullptr) {
        openError_ = strerror(errno);
        return;
    }
    // The kernel picks the port id; answers carrying another pid are skipped.
    if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
        openError_ = strerror(errno);
        mnl_socket_close(socket_);
        // socket_ stays null, so good() is false and requests get EBADF.
        socket_ = nullptr;
        return;
    }
    portId_ = mnl_socket_get_portid(socket_);
    timeval timeout{answerTimeoutSeconds, 0};
    // Without this timeout a lost answer would block recv for ever while mutex_ is held. With it,
    // recv fails with EAGAIN, which transact reports as ETIMEDOUT.
    setsockopt(mnl_socket_get_fd(socket_), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

RtnlSocket::~RtnlSocket()
{
    if (socket_ != nullptr)
        mnl_socket_close(socket_);
}

int RtnlSocket::sendAll(size_t length)
{
    // Only EINTR is retried; any other failure returns its errno.
    for (;;) {
        if (mnl_socket_sendto(socket_, sendBuffer_.data(), length) >= 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

void RtnlSocket::beginBatch()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Requests queued under an earlier batch are answered before the owner changes.
    flushBatch();
    batching_ = true;
    batchOwner_ = std::this_thread::get_id();
}

void RtnlSocket::endBatch()
{
    std::lock_guard<std::mutex> lock(mutex_);
    flushBatch();
    // Every queued done callback has run before endBatch returns.
    batching_ = false;
}

void RtnlSocket::flushBatch()
{
    if (pending_.empty())
        return;
    std::vector<Pending> pending;
    // pending_ is emptied before the callbacks run, and they run while mutex_ is still held.
    pending.swap(pending_);
    const size_t length = batchLength_;
    batchLength_ = 0;
    // Each answer starts as ETIMEDOUT, so an acknowledgement that never arrives reports a timeout.
    // A failed send gives its error to every request.
    std::vector<int> answers(pending.size(), ETIMEDOUT);
    std::vector<char> seen(pending.size(), 0);
    size_t answered = 0;
    const int error = sendAll(length);
    if (error != 0)
        answers.assign(pending.size(), error);
    // The kernel answers each request of the send in order, one datagram each, before the
    // send returns: they are read many at a time. Only an answer's head is needed (an
    // error answer also carries the request, which may be cut off here).
    constexpr size_t slots = 64;
    constexpr size_t slotSize = 256;
    batchReceive_.resize(slots * slotSize);
    // Sequence numbers in a batch are consecutive, since each is taken under the lock. With first
    // 40, an answer with seq 43 is index 3; a seq below first wraps to a huge index and fails the
    // bound check.
    const uint32_t first = pending.front().seq;
    while (error == 0 && answered < pending.size()) {
        mmsghdr messages[slots];
        iovec pieces[slots];
        for (size_t i = 0; i < slots; ++i) {
            pieces[i] = {batchReceive_.data() + i * slotSize, slotSize};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // MSG_WAITFORONE waits only for the first datagram, then takes whatever is already queued.
        const int received = recvmmsg(mnl_socket_get_fd(socket_), messages, slots, MSG_WAITFORONE, nullptr);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            break; // the rest keep ETIMEDOUT
        }
        for (int i = 0; i < received; ++i) {
            // The datagram is too short to hold a header and the error code.
            if (messages[i].msg_len < NLMSG_HDRLEN + sizeof(nlmsgerr::error))
                continue;
            nlmsghdr head;
            std::memcpy(&head, pieces[i].iov_base, sizeof(head));
            const uint32_t index = head.nlmsg_seq - first;
            // seen keeps a repeated answer from counting twice toward answered.
            if (head.nlmsg_pid != portId_ || head.nlmsg_type != NLMSG_ERROR || index >= pending.size() || seen[index])
                continue;
            int code;
            std::memcpy(&code, static_cast<const char*>(pieces[i].iov_base) + NLMSG_HDRLEN, sizeof(code));
            // The kernel sends 0 for an acknowledgement and a negative errno for a refusal.
            answers[index] = -code;
            seen[index] = 1;
            ++answered;
        }
    }
    for (size_t i = 0; i < pending.size(); ++i)
        pending[i].done(answers[i]);
}

int RtnlSocket::transact(uint32_t seq, size_t length)
{
    if (const int error = sendAll(length))
        return error;
    // Answers to earlier requests that were given up on (a timeout) are skipped by
    // their sequence number.
    for (;;) {
        const ssize_t received = mnl_socket_recvfrom(socket_, receiveBuffer_.data(), receiveBuffer_.size());
        if (received < 0) {
            if (errno == EINTR)
                continue;
            // EAGAIN here comes from SO_RCVTIMEO.
            return errno == EAGAIN ? ETIMEDOUT : errno;
        }
        int remaining = static_cast<int>(received);
        for (auto* message = reinterpret_cast<nlmsghdr*>(receiveBuffer_.data());
             mnl_nlmsg_ok(message, remaining); message = mnl_nlmsg_next(message, &remaining)) {
            // Answers to requests given up on earlier are skipped, and reading continues.
            if (message->nlmsg_seq != seq || message->nlmsg_pid != portId_)
                continue;
            if (message->nlmsg_type != NLMSG_ERROR)
                continue;
            // An error message too short for nlmsgerr is reported as EBADMSG.
            if (message->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr)))
                return EBADMSG;
            const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(message));
            return -error->error;
        }
    }
}

uint32_t RtnlSocket::interfaceOf(uint8_t family, const void* address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!good())
        return 0;
    // Batch acknowledgements would otherwise be mixed into the dump.
    flushBatch();
    const uint32_t seq = ++seq_;
    nlmsghdr* request = mnl_nlmsg_put_header(sendBuffer_.data());
    request->nlmsg_type = RTM_GETADDR;
    // There is no NLM_F_ACK here; the dump ends with NLMSG_DONE.
    request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request->nlmsg_seq = seq;
    auto* header = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifaddrmsg)));
    header->ifa_family = family;
    if (sendAll(request->nlmsg_len) != 0)
        return 0;

    const size_t length = family == AF_INET ? 4 : 16;
    uint32_t found = 0;
    for (;;) {
        const ssize_t received = mnl_socket_recvfrom(socket_, receiveBuffer_.data(), receiveBuffer_.size());
        if (received < 0) {
            if (errno == EINTR)
                continue;
            // A failed or timed-out receive gives 0, the same as no match.
            return 0;
        }
        int remaining = static_cast<int>(received);
        for (auto* message = reinterpret_cast<nlmsghdr*>(receiveBuffer_.data());
             mnl_nlmsg_ok(message, remaining); message = mnl_nlmsg_next(message, &remaining)) {
            if (message->nlmsg_seq != seq || message->nlmsg_pid != portId_)
                continue;
            // The dump's end returns the first match, or 0.
            if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR)
                return found;
            // After a match, messages are still read through NLMSG_DONE, so no leftovers of the
            // dump remain for the next request.
            if (message->nlmsg_type != RTM_NEWADDR || found != 0)
                continue;
            const auto* addr = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
            if (addr->ifa_family != family)
                continue;
            // IPv4 keeps the interface's own address in IFA_LOCAL (IFA_ADDRESS is the
            // peer on point-to-point links); IPv6 has only IFA_ADDRESS.
            const nlattr* local = nullptr;
            const nlattr* any = nullptr;
            for (auto* attr = static_cast<nlattr*>(mnl_nlmsg_get_payload_offset(message, sizeof(ifaddrmsg)));
                 mnl_attr_ok(attr, static_cast<char*>(mnl_nlmsg_get_payload_tail(message)) -
                                       reinterpret_cast<char*>(attr));
                 attr = mnl_attr_next(attr)) {
                if (mnl_attr_get_payload_len(attr) != length)
                    continue;
                if (mnl_attr_get_type(attr) == IFA_LOCAL)
                    local = attr;
                else if (mnl_attr_get_type(attr) == IFA_ADDRESS)
                    any = attr;
            }
            const nlattr* own = local != nullptr ? local : any;
            // Only an exact byte match of the interface's own address counts.
            if (own != nullptr && std::memcmp(mnl_attr_get_payload(own), address, length) == 0)
                found = addr->ifa_index;
        }
    }
}

} // namespace netlinkutils
