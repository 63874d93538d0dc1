/*
 * Turns text from a sub-module into fast-path label records, pppd starts and stops, interface MTU
 * changes and header-compression settings. runSubmoduleCommands cuts a message at the marker into
 * pieces and each piece at '$' into fields. The first field must be a number and becomes the
 * command. A state-text command hands its next field to the callback. Every other command has its
 * fields stored by position through parseParams and is then dispatched by executeCmd. Fast-path
 * ids come from the bundle id through fastPathId, channel labels from the link number and bundle
 * labels from the fast-path id.
 */
#include "quillet/SubmoduleCommands.h"

#include "daemon/NumberReader.h"
#include "lorni/Lorni.h"
#include "quillet/ExitWatcher.h"
#include "quillet/PidBuffer.h"
#include "quillet/PppInterfaceAdapter.h"
#include "quillet/VarnelUtils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace quillet {

namespace {

// Channel labels are this base plus the link number's low 11 bits, so link 5 gives 0x1805 and link
// 0x805 also gives 0x1805. Bundle labels are bundleLabelBase plus the fast-path id.
constexpr uint32_t channelLabelBase = 0x1800;
constexpr uint32_t bundleLabelBase = 0x85000;
constexpr uint32_t labelTtl = 255;
// parseParams reads at most this many fields after the command number and ignores the rest.
constexpr size_t maxFields = 27;
constexpr size_t executePrefixLength = 9; // "$execute$"

// Maps each startPppd result other than STARTED to log text; values not listed give "unknown
// error".
const char* startFailure(int result)
{
    switch (result) {
    case PppInterfaceAdapter::FORK_FAILED: return "fork failed";
    case PppInterfaceAdapter::OPTION_FILE_FAILED: return "option file not written";
    case PppInterfaceAdapter::INVALID_LINK: return "invalid link number";
    case PppInterfaceAdapter::TTY_LOCKED: return "tty still locked";
    default: return "unknown error";
    }
}

} // namespace

// Asks readInt to clamp values beyond int range rather than wrap them.
int toInt(const std::string& text)
{
    return common::utility::readInt(text, common::utility::Overflow::Clamp);
}

// True only when readInt stopped past at least one character and at the very end of the text, so
// empty text never counts as a number.
bool isNumber(const std::string& text)
{
    size_t end = 0;
    common::utility::readInt(text, common::utility::Overflow::Clamp, &end);
    return end != 0 && end == text.size();
}

// The low byte of the bundle id plus numBundles, kept to 8 bits. Bundle 0x0103 gives 3 +
// numBundles, and a sum past 255 wraps.
uint8_t fastPathId(uint16_t bundleId)
{
    return static_cast<uint8_t>((bundleId & 0xFF) + numBundles);
}

std::string encodeCounterMessage(const std::string& params)
{
    // Drops the 9-character prefix, so "$execute$a$b" keeps "a$b" and becomes marker + "$a$b$",
    // padded with '$' to messageSize. Text of 9 characters or fewer leaves nothing between the two
    // '$'.
    const std::string rest = params.size() > executePrefixLength ? params.substr(executePrefixLength) : std::string();
    return VarnelUtils::paddMsg(std::string(VarnelUtils::marker) + "$" + rest + "$");
}

bool addChannel(short link, uint8_t id, ppp_link_type_t type)
{
    // Value-initialized so that every field not set below is zero.
    mpls_4_ppp_t record{};
    record.id = id;
    // Only single links get ipcp set, and only for them is IPCP encapsulation enabled below. The
    // function returns true whatever the fast-path calls return.
    record.ipcp = type == PPP_LINK_SINGLE ? 1 : 0;
    record.labelEntry = lorni::makeLabelEntry(channelLabelBase + (static_cast<uint32_t>(link) & 0x7FF), 0, false,
                                              labelTtl);
    nubo_mpls_setMpls4Ppp(record);
    if (record.ipcp == 1)
        nubo_mpls_enableIpcpEncapsulation(0, id);
    return true;
}

bool addBundle(uint8_t id, ppp_link_type_t type, uint16_t ipcpEncap)
{
    // Rejects the single link type and any type value ordered at or after it, without touching the
    // fast path.
    if (type >= PPP_LINK_SINGLE)
        return false;
    mpls_4_ppp_t record{};
    record.id = id;
    record.ipcp = 0;
    record.labelEntry = lorni::makeLabelEntry(bundleLabelBase + id, 0, false, labelTtl);
    nubo_mpls_setMpls4Ppp(record);
    // Any nonzero ipcpEncap is passed as 1; true only when enabling returns 0.
    return nubo_mpls_enableIpcpEncapsulation(ipcpEncap != 0 ? 1 : 0, id) == 0;
}

void runSubmoduleCommands(const std::string& message, const std::function<void(const std::string&)>& stateText)
{
    const std::vector<std::string> pieces = VarnelUtils::split(message, VarnelUtils::marker);
    for (size_t index = 0; index < pieces.size(); ++index) {
        const std::string& piece = pieces[index];
        syslog(LOG_INFO, "Index:%d, Msg:%s", static_cast<int>(index), piece.c_str());
        // split drops empty fields, so "3$$7" yields {"3","7"}.
        std::vector<std::string> fields = VarnelUtils::split(piece, "$");
        if (fields.empty())
            continue;
        if (!isNumber(fields.front())) {
            syslog(LOG_ERR, "Ignoring sub-module command without a command number: %s", piece.c_str());
            continue;
        }
        PppParams_t params;
        params.cmd = toInt(fields.front());
        // A command with nothing after its number, state text included, is skipped without being
        // run.
        fields.erase(fields.begin());
        if (fields.empty())
            continue;
        if (params.cmd == MLPPP_CONTROLLER_CMDTYPE_STATE_TEXT) {
            stateText(fields.front());
            continue;
        }
        // parseParams reports true for any input, so its result is not checked.
        parseParams(fields, params);
        executeCmd(params);
    }
}

bool parseParams(const std::vector<std::string>& fields, PppParams_t& params)
{
    ppp_link_info_t& info = params.linkInfo;
    // With fewer fields, the members of later positions are not written by this call.
    const size_t count = std::min(fields.size(), maxFields);
    for (size_t i = 0; i < count; ++i) {
        const std::string& field = fields[i];
        const int value = toInt(field);
        // A flag field can only set its bit; a zero leaves the bit as it was.
        const auto setFlag = [&](uint8_t bit) {
            if (value != 0)
                info.flags |= bit;
        };
        switch (i) {
        case 0:
            info.link_number = value;
            syslog(LOG_INFO, "link_number : %d", info.link_number);
            break;
        case 1:
            info.linkType = static_cast<ppp_link_type_t>(value);
            syslog(LOG_INFO, "linkType : %d", static_cast<int>(info.linkType));
            break;
        case 2: setFlag(PPP_FLAG_MAGIC); break;
        case 3: setFlag(PPP_FLAG_ENDPOINT); break;
        case 4: setFlag(PPP_FLAG_PFC); break;
        case 5: setFlag(PPP_FLAG_SHORT_SEQ); break;
        case 6: setFlag(PPP_FLAG_ACFC); break;
        // Narrowing casts keep the low bits, so an mru field of 70000 stores 4464.
        case 7: info.mru = static_cast<uint16_t>(value); break;
        case 8: info.mrru = static_cast<uint16_t>(value); break;
        case 9: info.endpointClass = static_cast<uint32_t>(value); break;
        case 10: info.mcNoClass = static_cast<uint8_t>(value); break;
        case 11: info.localIpAddr = ntohl(inet_addr(field.c_str())); break;
        case 12: info.maxfail = static_cast<uint32_t>(value); break;
        case 13: info.lcpEchoInterval = static_cast<uint16_t>(value); break;
        case 14: info.lcpEchoFailure = static_cast<uint16_t>(value); break;
        case 15: info.lcpMaxConfigure = static_cast<uint16_t>(value); break;
        case 16: info.lcpRestart = static_cast<uint16_t>(value); break;
        case 17: info.ipcpRestart = static_cast<uint16_t>(value); break;
        case 18: info.iphcEnable = static_cast<uint8_t>(value); break;
        case 19: info.maxPeriod = static_cast<uint16_t>(value); break;
        case 20: info.maxTime = static_cast<uint16_t>(value); break;
        case 21: info.maxHeader = static_cast<uint16_t>(value); break;
        case 22: info.tcpSpace = static_cast<uint16_t>(value); break;
        case 23: info.nonTcpSpace = static_cast<uint16_t>(value); break;
        // Positions 24 to 26 fill members of params outside linkInfo.
        case 24: params.mtu = static_cast<uint16_t>(value); break;
        case 25:
            params.bundleId = static_cast<uint16_t>(value);
            syslog(LOG_INFO, "bundleId : %d", params.bundleId);
            break;
        case 26: info.ipcpEncap = static_cast<uint16_t>(value); break;
        default: break;
        }
    }
    syslog(LOG_INFO, "QuilletService::%s() exit", "parseParams");
    return true;
}

int executeCmd(PppParams_t& params)
{
    ppp_link_info_t& info = params.linkInfo;
    const uint8_t id = fastPathId(params.bundleId);
    // Only the low byte of the link number names the channel that deleteChannel removes.
    const uint8_t linkByte = static_cast<uint8_t>(info.link_number & 0xFF);
    const auto deleteChannel = [&] {
        if (nubo_mpls_deleteMpls4Ppp(linkByte) != 0)
            syslog(LOG_ERR, "Failed to delete Channel: %d in FP", info.link_number);
    };
    switch (params.cmd) {
    case MLPPP_CONTROLLER_CMDTYPE_START_PPPD: {
        // The channel label is set before pppd is started. The pppd unit is the low byte of the
        // bundle id.
        addChannel(static_cast<short>(info.link_number & 0xFFFF), id, info.linkType);
        info.unit = static_cast<uint8_t>(params.bundleId & 0xFF);
        int pid = -1;
        const int result = PppInterfaceAdapter::instance()->startPppd(&info, &pid);
        if (result != PppInterfaceAdapter::STARTED)
            syslog(LOG_ERR, "Failed to start pppd for link %d: %s", info.link_number, startFailure(result));
        // The pid is watched whenever startPppd filled it in, even when the result was not
        // STARTED.
        if (pid != -1)
            watchPppd(pid, info.link_number, info.unit);
        break;
    }
    case MLPPP_CONTROLLER_CMDTYPE_ADD_BUNDLE:
        addBundle(id, info.linkType, info.ipcpEncap);
        break;
    case MLPPP_CONTROLLER_CMDTYPE_STOP_PPPD: {
        deleteChannel();
        int recorded = -1;
        // The channel is deleted first. SIGHUP goes only to a pid that pidBuffer yields; otherwise
        // the log shows the recorded pid when positive, else -1.
        const int pid = pidBuffer().pidToSignal(info.link_number, recorded);
        if (pid != -1)
            PppInterfaceAdapter::instance()->sendSighup(pid);
        else
            syslog(LOG_INFO, "%s() Pid:%d not found", "executeCmd", recorded > 0 ? recorded : -1);
        break;
    }
    case MLPPP_CONTROLLER_CMDTYPE_SET_MTU:
        setInterfaceMtu(params.bundleId, params.mtu);
        break;
    case MLPPP_CONTROLLER_CMDTYPE_SET_IPHC: {
        hdrcomp_params_t record{};
        // The record takes the bundle's low byte as its id, while the call is keyed by the
        // fast-path id. max_time keeps only its low 8 bits.
        record.id = static_cast<uint8_t>(params.bundleId & 0xFF);
        record.enable = info.iphcEnable;
        record.max_period = info.maxPeriod;
        record.max_time = static_cast<uint8_t>(info.maxTime & 0xFF);
        record.max_header = info.maxHeader;
        record.tcp_space = info.tcpSpace;
        record.non_tcp_space = info.nonTcpSpace;
        nubo_set_iphdr_compression(id, record);
        break;
    }
    case MLPPP_CONTROLLER_CMDTYPE_DELETE_CHANNEL:
        deleteChannel();
        break;
    case MLPPP_CONTROLLER_CMDTYPE_DELETE_BUNDLE:
        if (nubo_mpls_deleteMpls4PppBundle(id) != 0)
            syslog(LOG_ERR, "Failed to delete Bundle: %d in FP", params.bundleId);
        break;
    default: // names only, or no meaning here
        break;
    }
    // Returns 0 for every command, failures included; errors only reach the log.
    return 0;
}

bool setInterfaceMtu(uint16_t unit, uint32_t mtu)
{
    // The interface name is "ppp" plus the unit in decimal, so bundle 3 sets the MTU of ppp3.
    const std::string name = "ppp" + std::to_string(unit);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        syslog(LOG_ERR, "%s(): Error in opening socket AF_INET SOCK_DGRAM %s\n", "setInterfaceMtu", name.c_str());
        return false;
    }
    ifreq request;
    std::memset(&request, 0, sizeof(request));
    // The struct was zeroed and at most IFNAMSIZ-1 bytes are copied, so the name stays
    // NUL-terminated.
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    request.ifr_mtu = static_cast<int>(mtu);
    bool ok = true;
    if (::ioctl(fd, SIOCSIFMTU, &request) != 0) {
        syslog(LOG_ERR, "Error in ioctl for SIOCSIFMTU while setting ppp interface:%s MTU:%d\n", name.c_str(),
               static_cast<int>(mtu));
        ok = false;
    }
    ::close(fd);
    return ok;
}

} // namespace quillet
