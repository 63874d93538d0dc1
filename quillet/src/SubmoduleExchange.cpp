/*
 * Cuts a byte stream held in buffer_ (have_ bytes) into pieces. The stream mixes fixed frames of
 * frameSize bytes with an exchange in which a header holding ackName announces a size between two
 * '$', and a body of that many bytes follows. wanted() says how many more bytes next() needs;
 * next() returns More until they are held, and otherwise one Step per call. phase_ picks the work
 * of each step: LoopRest finishes a frame a loop already partly held, Piece works at a frame
 * start, Filling drops '$' or NUL after a header, and Body waits for the announced bytes. A taken
 * piece lands in piece_ and its text in text_, and pieceEnded_ tells whether a name ended it.
 */
#include "quillet/SubmoduleExchange.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <syslog.h>

namespace quillet {

namespace {

constexpr std::string_view ackName = "MLPPP_CONTROLLER_CMDTYPE_GET_API_ACK";
constexpr std::string_view answerName = "MLPPP_CONTROLLER_CMDTYPE_GET_API_RESPONSE";
// The names that may begin a piece. nameAt looks for all of them, and any one found from position
// 1 on ends the piece before it.
constexpr std::string_view names[] = {VarnelUtils::marker, ackName, answerName};
constexpr size_t longestName = answerName.size();

// Padding bytes: '$' as paddMsg writes it, or NUL.
bool isFilling(char c)
{
    return c == '$' || c == '\0';
}

// True when `bytes` begin with a marker, a header or an answer; `partial` when they are
// too short to tell but may.
bool beginsWithName(std::string_view bytes, bool& partial)
{
    partial = false;
    for (const std::string_view name : names) {
        const size_t n = std::min(bytes.size(), name.size());
        if (bytes.substr(0, n) != name.substr(0, n))
            continue;
        if (n == name.size())
            return true;
        partial = true;
    }
    return false;
}

// The first position from `from` on where a whole marker, header or answer name lies in
// `bytes`; npos when none.
size_t nameAt(std::string_view bytes, size_t from)
{
    size_t first = std::string_view::npos;
    for (const std::string_view name : names)
        first = std::min(first, bytes.find(name, from));
    return first;
}

} // namespace

// owed_ is what is left of the frame a loop already holds part of. With a frameSize of 100,
// holding 130 bytes owes 70, and holding 200 owes 0, which leaves phase_ as it starts.
SubmoduleExchange::SubmoduleExchange(size_t loopHolds)
    : buffer_(bufferSize + frameSize), owed_((frameSize - loopHolds % frameSize) % frameSize)
{
    if (owed_ > 0)
        phase_ = Phase::LoopRest;
}

// Returns how many more bytes the current phase needs, or 0 when enough are held.
size_t SubmoduleExchange::wanted() const
{
    size_t need = 0;
    switch (phase_) {
    case Phase::LoopRest:
        // At least as many bytes as the answer name, so that a name at the front can be compared
        // whole.
        need = std::max(owed_, longestName);
        break;
    case Phase::Piece:
        need = frameSize;
        break;
    case Phase::Filling:
        need = fillLeft_ + static_cast<size_t>(announced_);
        break;
    case Phase::Body:
        // A frame of the loop that came first is read whole.
        need = have_ > 0 && buffer_[0] == VarnelUtils::marker[0] ? frameSize : static_cast<size_t>(announced_);
        break;
    }
    return need > have_ ? need - have_ : 0;
}

// Shifts the bytes after the first n to the front; n must not exceed have_.
void SubmoduleExchange::consume(size_t n)
{
    std::memmove(buffer_.data(), buffer_.data() + n, have_ - n);
    have_ -= n;
}

// ended records whether a name, rather than a length, ended the piece.
void SubmoduleExchange::takePiece(size_t n, bool ended)
{
    piece_.assign(buffer_.data(), n);
    pieceEnded_ = ended;
    consume(n);
}

SubmoduleExchange::Step SubmoduleExchange::header(size_t end)
{
    takePiece(end, true);
    text_ = piece_;
    parseCmd(text_, &announced_);
    // A size below 1 or not below bufferSize, an unreadable size (which reads as 0) included,
    // refuses the header and leaves the phase unchanged.
    if (announced_ < 1 || static_cast<size_t>(announced_) >= bufferSize)
        return Step::Refused;
    // Filling may follow within its frame, if it was filled at all.
    fillLeft_ = frameSize - end;
    phase_ = Phase::Filling;
    return Step::Header;
}

SubmoduleExchange::Step SubmoduleExchange::classify()
{
    // Text stops at the first NUL, so padding inside a whole frame is not read.
    text_.assign(piece_.data(), strnlen(piece_.data(), piece_.size()));
    switch (parseCmd(text_, &announced_)) {
    case 0:
        if (announced_ < 1 || static_cast<size_t>(announced_) >= bufferSize)
            return Step::Refused;
        // A header that came as a whole frame already carries its padding, so the body follows at
        // once.
        fillLeft_ = 0;
        phase_ = Phase::Body;
        return Step::Header;
    case 1:
        return Step::Answer;
    default:
        return Step::Other;
    }
}

SubmoduleExchange::Step SubmoduleExchange::next()
{
    for (;;) {
        const std::string_view bytes(buffer_.data(), have_);
        switch (phase_) {
        case Phase::LoopRest: {
            if (have_ == 0)
                return Step::More;
            bool partial = false;
            // The bytes owed by the loop already ended, since a name starts right here; no piece
            // is taken.
            if (beginsWithName(bytes, partial)) {
                phase_ = Phase::Piece;
                return Step::LoopEnd;
            }
            if (partial)
                return Step::More;
            // Looks for a name from position 1 within the owed bytes. Without one, it waits until
            // all owed bytes are held and then takes them whole.
            const size_t end = nameAt(bytes.substr(0, std::min(have_, owed_)), 1);
            if (end == std::string_view::npos && have_ < owed_)
                return Step::More;
            takePiece(end == std::string_view::npos ? owed_ : end, end != std::string_view::npos);
            phase_ = Phase::Piece;
            return Step::FrameEnd;
        }
        case Phase::Piece: {
            // Neither a header nor a message begins with filling: what is left of a frame
            // whose text the loop already took.
            size_t fill = 0;
            while (fill < have_ && isFilling(buffer_[fill]))
                ++fill;
            if (fill > 0) {
                consume(fill);
                continue;
            }
            if (have_ == 0)
                return Step::More;
            const std::string_view frame = bytes.substr(0, std::min(have_, frameSize));
            // A header may be taken before its frame is whole.
            if (frame.substr(0, ackName.size()) == ackName) {
                // A header is whole once its size field is, filled or not.
                const size_t text = std::min(frame.find('\0'), frame.size());
                const size_t first = frame.find('$');
                const size_t second = first == std::string_view::npos ? first : frame.find('$', first + 1);
                // Needs both '$' before any NUL and at least one byte between them, so "ACK$$" is
                // not a header. The header ends just past the second '$'.
                if (second < text && second > first + 1)
                    return header(second + 1);
            }
            if (!takeFrame(bytes))
                return Step::More;
            return classify();
        }
        case Phase::Filling: {
            size_t fill = 0;
            // Drops padding only up to fillLeft_ bytes, and stops at the first byte that is not
            // padding.
            while (fill < have_ && fill < fillLeft_ && isFilling(buffer_[fill]))
                ++fill;
            consume(fill);
            fillLeft_ -= fill;
            if (fillLeft_ > 0 && have_ == 0)
                return Step::More;
            // Reached when the padding is used up or a non-padding byte shows that the body began
            // early.
            phase_ = Phase::Body;
            continue;
        }
        case Phase::Body: {
            // A frame of the loop that comes between the header and its answer is a
            // frame, taken whole, not the first bytes of the answer.
            const std::string_view marker = VarnelUtils::marker;
            const size_t known = std::min(have_, marker.size());
            if (known > 0 && bytes.substr(0, known) == marker.substr(0, known)) {
                if (known < marker.size() || !takeFrame(bytes))
                    return Step::More;
                // A loop frame met here leaves phase_ at Body, so the next call still waits for
                // the body.
                text_.assign(piece_.data(), strnlen(piece_.data(), piece_.size()));
                return Step::Other;
            }
            // The announced size counts the whole body; nothing is taken until all of it is held.
            if (have_ < static_cast<size_t>(announced_))
                return Step::More;
            takePiece(static_cast<size_t>(announced_), true);
            return classify();
        }
        }
    }
}

bool SubmoduleExchange::takeFrame(std::string_view bytes)
{
    const std::string_view frame = bytes.substr(0, std::min(bytes.size(), frameSize));
    // A name from position 1 on ends the frame early. Without one, only a whole frame of frameSize
    // bytes is taken.
    size_t end = nameAt(frame, 1);
    const bool ended = end != std::string_view::npos;
    if (!ended) {
        if (bytes.size() < frameSize)
            return false;
        end = frameSize;
    }
    takePiece(end, ended);
    return true;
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
            // Too many digits are treated like a size past the buffer, so callers refuse it. Text
            // that does not start with a digit leaves the size 0, which callers refuse too.
            if (read.ec == std::errc::result_out_of_range)
                value = bufferSize + 1;
            *size = static_cast<int>(std::min<unsigned long long>(value, bufferSize + 1));
            return 0;
        }
        syslog(LOG_INFO, "Not able to find msg size from %s", msg.c_str());
        // An ACK without a non-empty field between two '$' gets 2, the code for other text.
        return 2;
    }
    // Only checked when the text holds no ACK name, so text holding both names counts as a header.
    if (msg.find("MLPPP_CONTROLLER_CMDTYPE_GET_API_RESPONSE") != std::string::npos) {
        syslog(LOG_INFO, "Received GET API Response");
        return 1;
    }
    syslog(LOG_INFO, "Not able to find msg size from %s", msg.c_str());
    return 2;
}

} // namespace quillet
