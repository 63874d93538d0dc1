// mnl_install COUNT TABLE GATEWAY: installs the routes of KernelRoutes.h (COUNT of them,
// each a /24 via GATEWAY, metric 1) with bare libmnl, 256 requests per send and their
// answers read together: the floor the route benchmarks compare a daemon's start with.
// Exit status 0 when the kernel accepted every route.
#include "common/RouteNumbers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <vector>

// Exits with 2 on bad arguments, or with 1 when the socket cannot be set up, a send or receive
// fails, or any route is refused.
int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const int count = std::atoi(argv[1]);
    const auto table = static_cast<uint32_t>(std::atoi(argv[2]));
    in_addr gateway{};
    if (count <= 0 || inet_pton(AF_INET, argv[3], &gateway) != 1)
        return 2;
    mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (nl == nullptr || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0)
        return 1;
    constexpr int perSend = 256;
    // Each request takes 16 header bytes, 12 for rtmsg and 4 attributes of 8, which is 60 bytes. A
    // batch of 256 needs 15,360 bytes of the 32,768.
    std::vector<char> out(perSend * 128);
    std::vector<char> in(MNL_SOCKET_BUFFER_SIZE * 4);
    int refused = 0;
    // Requests go out in batches of 256. A count of 600 gives 0–255, 256–511 and 512–599.
    for (int first = 0; first < count; first += perSend) {
        const int last = std::min(count, first + perSend);
        size_t length = 0;
        for (int i = first; i < last; ++i) {
            nlmsghdr* head = mnl_nlmsg_put_header(out.data() + length);
            head->nlmsg_type = RTM_NEWROUTE;
            // With NLM_F_EXCL, a route that already exists is refused. NLM_F_ACK makes the kernel
            // answer every request with an NLMSG_ERROR message, whose error is 0 on success, so
            // answers can be counted.
            head->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
            head->nlmsg_seq = static_cast<uint32_t>(i + 1);
            auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(head, sizeof(rtmsg)));
            route->rtm_family = AF_INET;
            route->rtm_dst_len = 24;
            // rtm_table holds only 8 bits, so the header says unspecified and the full 32-bit
            // table goes in RTA_TABLE.
            route->rtm_table = RT_TABLE_UNSPEC;
            route->rtm_protocol = RTPROT_STATIC;
            route->rtm_scope = RT_SCOPE_UNIVERSE;
            route->rtm_type = RTN_UNICAST;
            mnl_attr_put_u32(head, RTA_TABLE, table);
            mnl_attr_put_u32(head, RTA_DST, htonl(routebench::destinationAddress(i)));
            mnl_attr_put_u32(head, RTA_GATEWAY, gateway.s_addr);
            mnl_attr_put_u32(head, RTA_PRIORITY, 1);
            length += head->nlmsg_len;
        }
        if (mnl_socket_sendto(nl, out.data(), length) < 0)
            return 1;
        // Answers for one batch can span several receives, so reading goes on until every request
        // in the batch has one.
        for (int answered = 0; answered < last - first;) {
            const ssize_t n = mnl_socket_recvfrom(nl, in.data(), in.size());
            if (n <= 0)
                return 1;
            int left = static_cast<int>(n);
            for (auto* m = reinterpret_cast<nlmsghdr*>(in.data()); mnl_nlmsg_ok(m, left); m = mnl_nlmsg_next(m, &left)) {
                if (m->nlmsg_type != NLMSG_ERROR)
                    continue;
                ++answered;
                // A nonzero error field is a negative errno, and each one counts as one refused
                // route.
                refused += static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(m))->error != 0;
            }
        }
    }
    mnl_socket_close(nl);
    if (refused != 0)
        std::fprintf(stderr, "mnl_install: %d routes refused\n", refused);
    return refused == 0 ? 0 : 1;
}
