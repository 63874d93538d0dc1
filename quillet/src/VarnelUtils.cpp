/*
 * Helpers for the '$'-separated message text: padding to messageSize, splitting, and finding the
 * command type in the first field. parse uses split and getCmdType together and leaves only the
 * arguments in fields.
 */
#include "quillet/VarnelUtils.h"

#include <algorithm>
#include <syslog.h>

namespace quillet {
namespace VarnelUtils {

std::string paddMsg(std::string msg)
{
    // Pads with '$' up to messageSize and cuts longer messages to that size.
    msg.resize(messageSize, '$');
    return msg;
}

std::vector<std::string> split(const std::string& text, const std::string& separator)
{
    std::vector<std::string> pieces;
    // An empty separator gives the whole text as one piece, or no pieces for empty text.
    if (separator.empty()) {
        if (!text.empty())
            pieces.push_back(text);
        return pieces;
    }
    size_t start = 0;
    for (;;) {
        const size_t found = text.find(separator, start);
        const size_t end = found == std::string::npos ? text.size() : found;
        // Empty pieces are skipped, so "$a$$b$" with "$" gives {"a","b"}.
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        if (found == std::string::npos)
            break;
        start = found + separator.size();
    }
    return pieces;
}

std::map<std::string, MlpppControllerMsgTypes_t> initCmdStringMap()
{
    return {
        {"MLPPP_CONTROLLER_CMDTYPE_START_PPPD", MLPPP_CONTROLLER_CMDTYPE_START_PPPD},
        {"MLPPP_CONTROLLER_CMDTYPE_STOP_PPPD", MLPPP_CONTROLLER_CMDTYPE_STOP_PPPD},
        {"MLPPP_CONTROLLER_CMDTYPE_ADMIN_CHANGE", MLPPP_CONTROLLER_CMDTYPE_ADMIN_CHANGE},
        {"MLPPP_CONTROLLER_CMDTYPE_PPPD_EVENT", MLPPP_CONTROLLER_CMDTYPE_PPPD_EVENT},
        {"MLPPP_CONTROLLER_CMDTYPE_PDH_ANAMOLY_EVENT", MLPPP_CONTROLLER_CMDTYPE_PDH_ANAMOLY_EVENT},
        {"MLPPP_CONTROLLER_CMDTYPE_RESTART_PPPD", MLPPP_CONTROLLER_CMDTYPE_RESTART_PPPD},
        {"MLPPP_CONTROLLER_CMDTYPE_GET_API", MLPPP_CONTROLLER_CMDTYPE_GET_API},
        {"MLPPP_CONTROLLER_CMDTYPE_RESEND", MLPPP_CONTROLLER_CMDTYPE_RESEND},
        {"MLPPP_CONTROLLER_CMDTYPE_GET_COUNTERS", MLPPP_CONTROLLER_CMDTYPE_GET_COUNTERS},
        {"MLPPP_CONTROLLER_CMDTYPE_FETCH_PPTT_COUNTER", MLPPP_CONTROLLER_CMDTYPE_FETCH_PPTT_COUNTER},
        {"MLPPP_CONTROLLER_CMDTYPE_RESET_COUNTERS", MLPPP_CONTROLLER_CMDTYPE_RESET_COUNTERS},
    };
}

bool getCmdType(const std::string& token, MlpppControllerMsgTypes_t& type)
{
    // Built once, on the first call.
    static const std::map<std::string, MlpppControllerMsgTypes_t> names = initCmdStringMap();
    const auto found = names.find(token);
    if (found != names.end()) {
        type = found->second;
        return true;
    }
    // Otherwise a token holding "KOV" followed by digits gives the type by number. Only the first
    // "KOV" counts, and characters after the digits are ignored, so "xKOV07y" gives 7.
    const size_t kov = token.find("KOV");
    if (kov == std::string::npos)
        return false;
    size_t pos = kov + 3;
    int value = 0;
    size_t digits = 0;
    for (; pos < token.size() && token[pos] >= '0' && token[pos] <= '9'; ++pos, ++digits) {
        // Any number of digits; past the last type the value stays there, so it cannot
        // overflow.
        value = std::min(value * 10 + (token[pos] - '0'), MLPPP_CONTROLLER_CMDTYPE_RESET_COUNTERS + 1);
    }
    // No digits, or a value past the last type, is rejected and leaves type unchanged.
    if (digits == 0 || value > MLPPP_CONTROLLER_CMDTYPE_RESET_COUNTERS)
        return false;
    type = static_cast<MlpppControllerMsgTypes_t>(value);
    return true;
}

bool parse(const std::string& message, MlpppControllerMsgTypes_t& type, std::vector<std::string>& fields)
{
    // fields is replaced even when parsing fails.
    fields = split(message, "$");
    if (!fields.empty() && getCmdType(fields.front(), type)) {
        fields.erase(fields.begin());
        return true;
    }
    syslog(LOG_ERR, "%s()%s: Failed to parse ", "parse", message.c_str());
    return false;
}

std::string removeFirstChar(const std::string& text)
{
    // Empty text is returned unchanged.
    return text.empty() ? text : text.substr(1);
}

} // namespace VarnelUtils
} // namespace quillet
