#pragma once

#include "quillet/PppParams.h"

#include <cstddef>
#include <cstdint>
#include <string>

class NotifyInterface;

namespace quillet {

// Events the pppd plugin reports.
enum ppp_alarm_event_t : uint32_t {
    LCP_UP = 1,
    LCP_DOWN = 64,
    IPCP_UP = 65,
    IPCP_DOWN = 66,
    AUTH_SUCCESS = 67,
    AUTH_FAILURE = 68,
    SESSION_SUCCESS = 69,
    SESSION_FAILURE = 70,
    STATE_INFO = 71,
    LCP_NEGO_FAILURE = 72,
    IPCP_NEGO_FAILURE = 73,
    IPCP_PROTO_REJECT = 74,
};

// Negotiated LCP options in the lowest byte of ppp_alarm_msg::status_flags.
enum PppStatusFlag : uint8_t {
    PPP_STATUS_ACFC = 0x02,
    PPP_STATUS_PFC = 0x08,
    PPP_STATUS_SHORT_SEQ = 0x10,
    PPP_STATUS_ENDPOINT = 0x20,
};

// One event record as the plugin writes it: 136 bytes, host byte order. The reserved
// bytes carry whatever the plugin left there and are never read.
struct __attribute__((packed)) ppp_alarm_msg {
    uint8_t reserved0[32];
    uint32_t event;
    int32_t pid;
    uint8_t reserved1[8];
    uint64_t status_flags;
    int32_t authType;
    int32_t state;
    int32_t daemon_status;
    int32_t negoLinkType;
    uint8_t negoNumClasses;
    uint8_t reserved2;
    uint16_t localMru;
    uint16_t peerMru;
    uint16_t localMrru;
    uint16_t peerMrru;
    uint8_t reserved3[2];
    int32_t peerEpClass;
    uint8_t peerEpLength;
    char peerEpValue[23]; // not always terminated
    uint32_t negoLocalIpAddr;
    uint32_t negRemoteIpAddr;
    uint8_t iphcEnable;
    uint8_t reserved4;
    uint16_t max_period;
    uint16_t max_time;
    uint16_t max_header;
    uint16_t tcp_space;
    uint16_t non_tcp_space;
    uint8_t reserved5[4];
};
static_assert(sizeof(ppp_alarm_msg) == 136, "the plugin writes 136-byte records");
static_assert(offsetof(ppp_alarm_msg, event) == 32, "event at 32");
static_assert(offsetof(ppp_alarm_msg, pid) == 36, "pid at 36");
static_assert(offsetof(ppp_alarm_msg, status_flags) == 48, "status_flags at 48");
static_assert(offsetof(ppp_alarm_msg, authType) == 56, "authType at 56");
static_assert(offsetof(ppp_alarm_msg, state) == 60, "state at 60");
static_assert(offsetof(ppp_alarm_msg, daemon_status) == 64, "daemon_status at 64");
static_assert(offsetof(ppp_alarm_msg, negoLinkType) == 68, "negoLinkType at 68");
static_assert(offsetof(ppp_alarm_msg, negoNumClasses) == 72, "negoNumClasses at 72");
static_assert(offsetof(ppp_alarm_msg, localMru) == 74, "localMru at 74");
static_assert(offsetof(ppp_alarm_msg, peerMru) == 76, "peerMru at 76");
static_assert(offsetof(ppp_alarm_msg, localMrru) == 78, "localMrru at 78");
static_assert(offsetof(ppp_alarm_msg, peerMrru) == 80, "peerMrru at 80");
static_assert(offsetof(ppp_alarm_msg, peerEpClass) == 84, "peerEpClass at 84");
static_assert(offsetof(ppp_alarm_msg, peerEpLength) == 88, "peerEpLength at 88");
static_assert(offsetof(ppp_alarm_msg, peerEpValue) == 89, "peerEpValue at 89");
static_assert(offsetof(ppp_alarm_msg, negoLocalIpAddr) == 112, "negoLocalIpAddr at 112");
static_assert(offsetof(ppp_alarm_msg, negRemoteIpAddr) == 116, "negRemoteIpAddr at 116");
static_assert(offsetof(ppp_alarm_msg, iphcEnable) == 120, "iphcEnable at 120");
static_assert(offsetof(ppp_alarm_msg, max_period) == 122, "max_period at 122");
static_assert(offsetof(ppp_alarm_msg, max_time) == 124, "max_time at 124");
static_assert(offsetof(ppp_alarm_msg, max_header) == 126, "max_header at 126");
static_assert(offsetof(ppp_alarm_msg, tcp_space) == 128, "tcp_space at 128");
static_assert(offsetof(ppp_alarm_msg, non_tcp_space) == 130, "non_tcp_space at 130");

// What the event handler reports to: the service, which registers itself for as long
// as it exists. Without one, an event is only logged, and its text has multiclass value 0.
class PppdEventSink {
public:
    virtual int getMultiClassResult(int numClasses, ppp_link_type_t type) = 0;
    // Monitor clients get each event's text through it, when there is one.
    virtual NotifyInterface* getNotifier() = 0;
    // The state list, which gets each event's text.
    virtual void setState(const std::string& text) = 0;

protected:
    ~PppdEventSink() = default;
};

// Registers `sink`, or forgets it if it is the one registered; while no event thread
// runs.
void setPppdEventSink(PppdEventSink* sink);
void unsetPppdEventSink(PppdEventSink* sink);

// The event server's callback: bundle bookkeeping, monitor text and state list,
// sub-module event and the LCP-down side of the restart rendezvous.
void handlePppdNotificationEvent(ppp_alarm_msg msg);

// The text for monitor clients and the state list.
std::string createEventString(ppp_alarm_msg* msg);
// The sub-module's event message, 256 bytes.
std::string encodeOrlaEvent(ppp_alarm_msg* msg);
std::string getCodeString(uint8_t value);
// The sub-module's event number of a plugin event code.
int getEvent(int event);
// The record as one log line (the server logs it for every record it receives).
std::string describeRecord(const ppp_alarm_msg& msg);

} // namespace quillet
