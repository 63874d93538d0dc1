/*
 * Turns a pppd event record into three texts: a JSON-like one for the sink's notifier, its state
 * and the log; a $-separated line padded by VarnelUtils for the Orla link; and a full dump for the
 * log. handlePppdNotificationEvent drives this. It first records an IPCP reporter's pid for its
 * bundle in pidBuffer, so that the text can name the bundle. It then builds the text, notifies,
 * forwards LCP and IPCP up and down events to Orla, and passes an LCP down to restartRendezvous.
 * The sink is one global pointer set from outside; with none set, only the bundle record and the
 * log happen.
 */
#include "quillet/PppdEvent.h"

#include "OrlaNotifier.h"
#include "daemon/RunInterface.h"
#include "quillet/ExitWatcher.h"
#include "quillet/PidBuffer.h"
#include "quillet/PppInterfaceAdapter.h"
#include "quillet/VarnelUtils.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <syslog.h>

namespace quillet {

namespace {

// Read without a lock by createEventString and handlePppdNotificationEvent.
PppdEventSink* eventSink = nullptr;

const char* eventName(uint32_t event)
{
    switch (event) {
    case LCP_UP: return "LCP_UP";
    case LCP_DOWN: return "LCP_DOWN";
    case IPCP_UP: return "IPCP_UP";
    case IPCP_DOWN: return "IPCP_DOWN";
    case AUTH_SUCCESS: return "AUTH_SUCCESS";
    case AUTH_FAILURE: return "AUTH_FAILURE";
    case SESSION_SUCCESS: return "SESSION_SUCCESS";
    case SESSION_FAILURE: return "SESSION_FAILURE";
    case STATE_INFO: return "STATE_INFO";
    case LCP_NEGO_FAILURE: return "LCP_NEGO_FAILURE";
    case IPCP_NEGO_FAILURE: return "IPCP_NEGO_FAILURE";
    default: return nullptr;
    }
}

// {"type": "NAME","key": "value",...}
class EventText {
public:
    // E.g. EventText("LCP_DOWN").field("linkNo", 2).done() gives {"type": "LCP_DOWN","linkNo":
    // "2"}: numbers are quoted too, and values are inserted as they are.
    explicit EventText(const char* type) : text_(std::string("{\"type\": \"") + type + "\"") {}
    EventText& field(const char* key, const std::string& value)
    {
        text_ += std::string(",\"") + key + "\": \"" + value + "\"";
        return *this;
    }
    EventText& field(const char* key, long long value) { return field(key, std::to_string(value)); }
    std::string done() { return text_ + "}"; }

private:
    std::string text_;
};

std::string flag(uint64_t statusFlags, uint8_t bit)
{
    // Only the low byte of status_flags is tested, so a bit above 0xFF always gives NOT_IN_USE.
    return getCodeString(static_cast<uint8_t>(statusFlags & 0xFF) & bit);
}

} // namespace

void setPppdEventSink(PppdEventSink* sink)
{
    eventSink = sink;
}

void unsetPppdEventSink(PppdEventSink* sink)
{
    // Only the sink that is set may unset itself; a late unset leaves a newer sink in place.
    if (eventSink == sink)
        eventSink = nullptr;
}

std::string getCodeString(uint8_t value)
{
    return value != 0 ? "IN_USE" : "NOT_IN_USE";
}

int getEvent(int event)
{
    // LCP_UP through IPCP_DOWN map to 6 to 9 and any other event to 24; encodeOrlaEvent writes the
    // code after $KOV.
    switch (event) {
    case LCP_UP: return 6;
    case LCP_DOWN: return 7;
    case IPCP_UP: return 8;
    case IPCP_DOWN: return 9;
    default: return 24;
    }
}

std::string createEventString(ppp_alarm_msg* msg)
{
    const int pid = msg->pid;
    // numLinks or numBundles when the pid has no slot or no bundle record.
    const int link = pidBuffer().getLinkNumber(pid);
    const int bundle = pidBuffer().getBundleId(pid);
    const uint64_t flags = msg->status_flags;
    std::string text;
    switch (msg->event) {
    case LCP_UP:
        text = EventText("LCP_UP")
                   .field("linkNo", link)
                   .field("acfcResult", flag(flags, PPP_STATUS_ACFC))
                   .field("localMruResult", msg->localMru)
                   .field("pfcResult", flag(flags, PPP_STATUS_PFC))
                   .field("remoteMru", msg->peerMru)
                   .done();
        break;
    case LCP_DOWN:
    case LCP_NEGO_FAILURE:
        text = EventText(eventName(msg->event)).field("linkNo", link).done();
        break;
    case IPCP_UP: {
        // 0 when no sink is set.
        const int multiClass = eventSink != nullptr
                                   ? eventSink->getMultiClassResult(msg->negoNumClasses,
                                                                    static_cast<ppp_link_type_t>(msg->negoLinkType))
                                   : 0;
        text = EventText("IPCP_UP")
                   .field("bundleId", bundle)
                   .field("fMaxPeriodPeer", msg->max_period)
                   .field("fMaxTimePeer", msg->max_time)
                   .field("ipHeaderCompressionResult", getCodeString(msg->iphcEnable))
                   .field("maxHeaderPeer", msg->max_header)
                   .field("nonTcpSpacePeer", msg->non_tcp_space)
                   .field("localMrruResult", msg->localMrru)
                   .field("endpointDiscriminatorResult", flag(flags, PPP_STATUS_ENDPOINT))
                   .field("multiClassResult", multiClass)
                   .field("remoteMrru", msg->peerMrru)
                   .field("shortSeqNbrFormatResult", flag(flags, PPP_STATUS_SHORT_SEQ))
                   .field("negoLocalIpAddr", PppInterfaceAdapter::extractIpAddr(msg->negoLocalIpAddr))
                   .field("negRemoteIpAddr", PppInterfaceAdapter::extractIpAddr(msg->negRemoteIpAddr))
                   .done();
        break;
    }
    case IPCP_DOWN:
    case IPCP_NEGO_FAILURE:
        text = EventText(eventName(msg->event)).field("bundleId", bundle).done();
        break;
    default: {
        // Other events get a text that names the event, or INVALID_EVENT when eventName knows
        // none.
        const char* name = eventName(msg->event);
        text = std::string("{\"type\": ") + " event : " + (name != nullptr ? name : "INVALID_EVENT");
        break;
    }
    }
    syslog(LOG_INFO, "Event is:%s", text.c_str());
    return text;
}

std::string encodeOrlaEvent(ppp_alarm_msg* msg)
{
    const int pid = msg->pid;
    const int link = pidBuffer().getLinkNumber(pid);
    // Each field becomes $ and its decimal value; signed fields go through s so that negatives
    // keep their sign.
    const auto u = [](unsigned long long v) { return "$" + std::to_string(v); };
    const auto s = [](long long v) { return "$" + std::to_string(v); };
    // E.g. an LCP_UP from the pid on link 2 starts with the marker, $KOV6 and $2, followed by the
    // raw fields in the order below.
    const std::string text = std::string(VarnelUtils::marker) + "$KOV" + std::to_string(getEvent(static_cast<int>(msg->event))) +
                             s(link) + u(msg->event) + u(msg->status_flags) + s(msg->negoLinkType) +
                             u(msg->negoNumClasses) + u(msg->localMru) + u(msg->peerMru) + u(msg->localMrru) +
                             u(msg->peerMrru) + u(msg->negRemoteIpAddr) + u(msg->iphcEnable) + u(msg->max_period) +
                             u(msg->max_time) + u(msg->max_header) + u(msg->tcp_space) + u(msg->non_tcp_space);
    syslog(LOG_INFO, "Encoded Event is:%s", text.c_str());
    return VarnelUtils::paddMsg(text);
}

std::string describeRecord(const ppp_alarm_msg& msg)
{
    // peerEpValue need not be terminated: never read past its 23 bytes.
    const int epLength = static_cast<int>(strnlen(msg.peerEpValue, sizeof(msg.peerEpValue)));
    char text[1024];
    // snprintf cuts the line at 1023 characters.
    std::snprintf(text, sizeof(text),
                  "GSM_NUBO :: Rcvd event buffer at pppd_wait_for_event() event = %d, pid = %d, status_flags = "
                  "0x%" PRIx64 ", authType = %d, state = %d, daemon_status = %d, negoLinkType = %d, negoNumClasses = "
                  "%d, localMru = %d, peerMru = %d, localMrru = %d, peerMrru = %d, peerEpClass = %d, peerEpLenth = %d, "
                  "peerEpValue = %.*s, peeripcpaddress = %d, IPHC enable = %d, tcp space = %d, non tcp space = %d, "
                  "max_period = %d, max_time = %d, max_header = %d",
                  static_cast<int>(msg.event), static_cast<int>(msg.pid), static_cast<uint64_t>(msg.status_flags),
                  static_cast<int>(msg.authType), static_cast<int>(msg.state), static_cast<int>(msg.daemon_status),
                  static_cast<int>(msg.negoLinkType), msg.negoNumClasses, msg.localMru, msg.peerMru, msg.localMrru,
                  msg.peerMrru, static_cast<int>(msg.peerEpClass), msg.peerEpLength, epLength, msg.peerEpValue,
                  static_cast<int32_t>(msg.negRemoteIpAddr), msg.iphcEnable, msg.tcp_space, msg.non_tcp_space,
                  msg.max_period, msg.max_time, msg.max_header);
    return text;
}

void handlePppdNotificationEvent(ppp_alarm_msg msg)
{
    const int pid = msg.pid;
    // Recorded before the text is built, so getBundleId in createEventString already finds this
    // pid's bundle.
    if (msg.event == IPCP_UP || msg.event == IPCP_NEGO_FAILURE) {
        if (!pidBuffer().noteIpcpReport(pid))
            syslog(LOG_ERR, "Could not update state for pid:%d", pid);
    }
    const std::string text = createEventString(&msg);
    // Read once, so the whole handling uses the same sink even if it is unset meanwhile.
    PppdEventSink* sink = eventSink;
    if (sink == nullptr)
        return;
    if (NotifyInterface* notifier = sink->getNotifier(); notifier != nullptr)
        notifier->notify(text);

    switch (msg.event) {
    case LCP_UP:
    case LCP_DOWN:
    case IPCP_UP:
    case IPCP_DOWN:
        OrlaNotifier::instance().send(encodeOrlaEvent(&msg));
        // The LCP down is the LcpDown side of the slot's rendezvous; the other side is the process
        // end.
        if (msg.event == LCP_DOWN) {
            const int link = pidBuffer().getLinkNumber(pid);
            // numLinks means the pid has no slot, so there is no rendezvous.
            if (link < numLinks)
                restartRendezvous(link, pid, PidBuffer::Side::LcpDown);
        }
        break;
    case IPCP_PROTO_REJECT:
        syslog(LOG_INFO, " %s() received IPCP_PROTO_REJECT from pppd", "handlePppdNotificationEvent");
        // A protocol reject reaches Orla as an LCP down from the same pid but starts no
        // rendezvous.
        msg.event = LCP_DOWN;
        OrlaNotifier::instance().send(encodeOrlaEvent(&msg));
        break;
    default:
        break;
    }
    // Reached for every event once a sink is set.
    sink->setState(text);
}

} // namespace quillet
