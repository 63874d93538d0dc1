#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Fast-path control calls for PPP traffic: MPLS labels for PPP channels and bundles,
// IPCP encapsulation and IP header compression.
//
// This machine has no packet fast path, so every call is recorded instead: one trace
// line per call with its arguments and the decoded record, appended to the file named by
// LORNI_TRACE (when set) and kept in memory for tests in the same process. Each call
// returns 0 unless a result was injected for it:
//   LORNI_RESULTS="nubo_mpls_deleteMpls4Ppp=1,nubo_set_iphdr_compression#2=-5"
// ("name=value" for every call of that function, "name#N=value" for its N-th call only);
// the trace marks each injected result with " (injected)".

// One MPLS label stack entry for a PPP channel or bundle. The entry is a host-order
// 32-bit word laid out as in RFC 3032: label (20 bits), traffic class (3), bottom of
// stack (1), TTL (8), most significant first.
struct __attribute__((packed)) mpls_4_ppp_t {
    uint8_t id;
    uint8_t ipcp;
    uint32_t labelEntry;
};
static_assert(sizeof(mpls_4_ppp_t) == 6, "mpls_4_ppp_t is 6 bytes");
static_assert(offsetof(mpls_4_ppp_t, id) == 0, "id at 0");
static_assert(offsetof(mpls_4_ppp_t, ipcp) == 1, "ipcp at 1");
static_assert(offsetof(mpls_4_ppp_t, labelEntry) == 2, "label stack entry at 2");

// IP header compression parameters of one fast-path id.
struct __attribute__((packed)) hdrcomp_params_t {
    uint8_t id;
    uint8_t enable;
    uint16_t max_period;
    uint8_t max_time;
    uint8_t reserved; // never written by callers
    uint16_t max_header;
    uint16_t tcp_space;
    uint16_t non_tcp_space;
};
static_assert(sizeof(hdrcomp_params_t) == 12, "hdrcomp_params_t is 12 bytes");
static_assert(offsetof(hdrcomp_params_t, id) == 0, "id at 0");
static_assert(offsetof(hdrcomp_params_t, enable) == 1, "enable at 1");
static_assert(offsetof(hdrcomp_params_t, max_period) == 2, "max_period at 2");
static_assert(offsetof(hdrcomp_params_t, max_time) == 4, "max_time at 4");
static_assert(offsetof(hdrcomp_params_t, max_header) == 6, "max_header at 6");
static_assert(offsetof(hdrcomp_params_t, tcp_space) == 8, "tcp_space at 8");
static_assert(offsetof(hdrcomp_params_t, non_tcp_space) == 10, "non_tcp_space at 10");

namespace lorni {

constexpr uint32_t makeLabelEntry(uint32_t label, uint32_t trafficClass, bool bottom, uint32_t ttl)
{
    return ((label & 0xFFFFFu) << 12) | ((trafficClass & 0x7u) << 9) | ((bottom ? 1u : 0u) << 8) | (ttl & 0xFFu);
}
constexpr uint32_t labelOf(uint32_t entry) { return entry >> 12; }
constexpr uint32_t trafficClassOf(uint32_t entry) { return (entry >> 9) & 0x7u; }
constexpr bool bottomOf(uint32_t entry) { return ((entry >> 8) & 0x1u) != 0; }
constexpr uint32_t ttlOf(uint32_t entry) { return entry & 0xFFu; }

// The trace line of one call as it is written (without the newline); exposed for tests.
std::string describe(const mpls_4_ppp_t& record);
std::string describe(const hdrcomp_params_t& record);

// In-process view of the recording, for tests and fuzzers in the same process.
std::vector<std::string> recordedCalls();
void clearRecordedCalls();
// Keeps no more than this many lines in memory (the file gets all of them).
void setMemoryLimit(size_t lines);
// Injects a result as LORNI_RESULTS does; `call` 0 means every call.
void injectResult(const std::string& function, int result, unsigned call = 0);
void clearInjectedResults();

} // namespace lorni

// Enables the packet path for PPP traffic; non-zero: not enabled.
int nubo_ppp_enablePppUplane();
int nubo_mpls_setMpls4Ppp(const mpls_4_ppp_t& record);
int nubo_mpls_enableIpcpEncapsulation(uint8_t enable, uint8_t id);
// Non-zero: the channel or bundle was not deleted.
int nubo_mpls_deleteMpls4Ppp(uint8_t link);
int nubo_mpls_deleteMpls4PppBundle(uint8_t id);
int nubo_set_iphdr_compression(uint8_t id, const hdrcomp_params_t& record);
