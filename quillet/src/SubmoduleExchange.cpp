#include "quillet/SubmoduleExchange.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <syslog.h>

namespace quillet {

SubmoduleExchange::SubmoduleExchange(size_t loopHolds)
    : buffer_(bufferSize), finishing_((frameSize - loopHolds % frameSize) % frameSize)
{
    if (finishing_ > 0)
        length_ = finishing_;
}

SubmoduleExchange::Step SubmoduleExchange::commit(size_t n)
{
    if (have_ == 0 && finishing_ == 0 && !answerNext_) {
        // Neither a header nor a message begins with filling: what is left of a frame
        // whose text the loop already took.
        size_t fill = 0;
        while (fill < n && (buffer_[fill] == '$' || buffer_[fill] == '\0'))
            ++fill;
        std::memmove(buffer_.data(), buffer_.data() + fill, n - fill);
        n -= fill;
    }
    have_ += n;
    if (have_ < length_)
        return Step::More;
    pieceSize_ = have_;
    have_ = 0;
    if (finishing_ > 0) {
        finishing_ = 0;
        length_ = frameSize;
        return Step::FrameEnd;
    }
    text_.assign(buffer_.data(), strnlen(buffer_.data(), pieceSize_));
    switch (parseCmd(text_, &announced_)) {
    case 0:
        if (announced_ < 1 || static_cast<size_t>(announced_) >= bufferSize)
            return Step::Refused;
        length_ = static_cast<size_t>(announced_);
        answerNext_ = true;
        return Step::Header;
    case 1:
        return Step::Answer;
    default:
        return Step::Other;
    }
}

int SubmoduleExchange::parseCmd(const std::string& msg, int* size)
{
    syslog(LOG_INFO, "parseCmd: Msg of size:%lu Recieved: %s", static_cast<unsigned long>(msg.size()), msg.c_str());
    if (msg.find("MLPPP_CONTROLLER_CMDTYPE_GET_API_ACK") != std::string::npos) {
        syslog(LOG_INFO, "Received ACK of GET API");
        const size_t first = msg.find('$');
        const size_t second = first == std::string::npos ? std::string::npos : msg.find('$', first + 1);
        if (second != std::string::npos && second > first + 1) {
            // Digits only; a size past the buffer is refused whatever its digits.
            unsigned long long value = 0;
            const auto read = std::from_chars(msg.data() + first + 1, msg.data() + second, value);
            if (read.ec == std::errc::result_out_of_range)
                value = bufferSize + 1;
            *size = static_cast<int>(std::min<unsigned long long>(value, bufferSize + 1));
            return 0;
        }
        syslog(LOG_INFO, "Not able to find msg size from %s", msg.c_str());
        return 2;
    }
    if (msg.find("MLPPP_CONTROLLER_CMDTYPE_GET_API_RESPONSE") != std::string::npos) {
        syslog(LOG_INFO, "Received GET API Response");
        return 1;
    }
    syslog(LOG_INFO, "Not able to find msg size from %s", msg.c_str());
    return 2;
}

} // namespace quillet
