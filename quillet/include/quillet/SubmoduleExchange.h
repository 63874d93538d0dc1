#pragma once

#include "quillet/VarnelUtils.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// The reading side of a relayed request: what the sub-module sends after the request,
// piece by piece, until its answer. The answer comes as a header (a 256-byte frame
// naming "MLPPP_CONTROLLER_CMDTYPE_GET_API_ACK" with the answer's size as its second
// "$"-field) and then the answer of that size; a frame that holds
// "MLPPP_CONTROLLER_CMDTYPE_GET_API_RESPONSE" is the answer too. Anything else is
// another message of the sub-module's, to be run once the exchange is over.
//
// Each piece is read until it is whole, however TCP cuts it. A frame whose beginning the
// loop already received is finished first and is the loop's: the exchange's own reading
// begins where a frame does. No socket, no clock: the handler reads into
// writePosition() at most wanted() bytes and calls commit().
class SubmoduleExchange {
public:
    static constexpr size_t bufferSize = 50000; // one byte of it never read into
    static constexpr size_t frameSize = VarnelUtils::messageSize;

    enum class Step {
        More,     // the piece is not whole yet
        FrameEnd, // the end of the loop's frame: piece() is to be held back
        Header,   // the answer's size is known: it is read next
        Other,    // another message: piece() is to be held back
        Answer,   // text() is the answer
        Refused,  // the header announced a size that does not fit: the exchange fails
    };

    // `loopHolds`: bytes the loop has received of the frames so far (its unfinished
    // message and what it holds back).
    explicit SubmoduleExchange(size_t loopHolds);

    char* writePosition() { return buffer_.data() + have_; }
    size_t wanted() const { return length_ - have_; }
    // `n` bytes (at least one) were read into writePosition().
    Step commit(size_t n);

    // The bytes of the piece that commit() finished, as received.
    std::string_view piece() const { return {buffer_.data(), pieceSize_}; }
    // Its text: up to its first NUL.
    const std::string& text() const { return text_; }
    // The size that the last header announced.
    int announced() const { return announced_; }

    // Classifies a piece: 0 answer header (`*size` set), 1 answer, 2 anything else.
    static int parseCmd(const std::string& msg, int* size);

private:
    std::vector<char> buffer_;
    size_t length_ = frameSize;
    size_t have_ = 0;
    size_t finishing_ = 0; // bytes still missing from the loop's frame
    bool answerNext_ = false;
    size_t pieceSize_ = 0;
    std::string text_;
    int announced_ = 0;
};

} // namespace quillet
