#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace quillet {

// Message types on the TCP link to the sub-module's peer daemon. The number is the
// first field of a sub-module command; 6 to 9 and 24 go out as "KOV" + number (pppd
// events). 13, 14 and 19 have no meaning here.
enum MlpppControllerMsgTypes_t : int {
    MLPPP_CONTROLLER_CMDTYPE_START_PPPD = 0,
    MLPPP_CONTROLLER_CMDTYPE_ADD_BUNDLE = 1,
    MLPPP_CONTROLLER_CMDTYPE_STOP_PPPD = 2,
    MLPPP_CONTROLLER_CMDTYPE_ADMIN_CHANGE = 3,
    MLPPP_CONTROLLER_CMDTYPE_PPPD_EVENT = 4,
    MLPPP_CONTROLLER_CMDTYPE_PDH_ANAMOLY_EVENT = 5,
    MLPPP_CONTROLLER_KOV_LCP_UP = 6,
    MLPPP_CONTROLLER_KOV_LCP_DOWN = 7,
    MLPPP_CONTROLLER_KOV_IPCP_UP = 8,
    MLPPP_CONTROLLER_KOV_IPCP_DOWN = 9,
    MLPPP_CONTROLLER_CMDTYPE_RESTART_PPPD = 10,
    MLPPP_CONTROLLER_CMDTYPE_SET_MTU = 11,
    MLPPP_CONTROLLER_CMDTYPE_SET_IPHC = 12,
    MLPPP_CONTROLLER_CMDTYPE_DELETE_CHANNEL = 15,
    MLPPP_CONTROLLER_CMDTYPE_DELETE_BUNDLE = 16,
    MLPPP_CONTROLLER_CMDTYPE_STATE_TEXT = 17,
    MLPPP_CONTROLLER_CMDTYPE_GET_API = 18,
    MLPPP_CONTROLLER_CMDTYPE_RESEND = 20,
    MLPPP_CONTROLLER_CMDTYPE_GET_COUNTERS = 21,
    MLPPP_CONTROLLER_CMDTYPE_FETCH_PPTT_COUNTER = 22,
    MLPPP_CONTROLLER_CMDTYPE_RESET_COUNTERS = 23,
    MLPPP_CONTROLLER_KOV_OTHER = 24,
};

// Framing of the sub-module link: "$"-separated fields; every message this daemon sends
// begins with the marker and is exactly messageSize bytes (the greeting excepted).
namespace VarnelUtils {

constexpr const char* marker = "[ORLA_EVENT]";
constexpr size_t messageSize = 256;

// `msg` cut or filled up with "$" to exactly messageSize bytes.
std::string paddMsg(std::string msg);
// The pieces between occurrences of the whole separator, empty pieces dropped.
std::vector<std::string> split(const std::string& text, const std::string& separator);
// The eleven message names that have a text form, with their values.
std::map<std::string, MlpppControllerMsgTypes_t> initCmdStringMap();
// A table name, or "KOV" followed by a decimal number from 0 to 23 (any number of digits);
// otherwise false and `type` unchanged.
bool getCmdType(const std::string& token, MlpppControllerMsgTypes_t& type);
// Splits `message` into fields and takes the first as the type; logs and returns false
// when the first field is no type.
bool parse(const std::string& message, MlpppControllerMsgTypes_t& type, std::vector<std::string>& fields);
// `text` without its first character.
std::string removeFirstChar(const std::string& text);

} // namespace VarnelUtils
} // namespace quillet
