#pragma once

#include "quillet/VarnelUtils.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// The reading side of a relayed request: what the sub-module sends after the request,
// piece by piece, until its answer.
//
// The answer comes as a header, "MLPPP_CONTROLLER_CMDTYPE_GET_API_ACK" with the answer's
// size as its second "$"-field, and then the answer of that size. The header is whole
// once its size field is, filled to its 256-byte frame or not: filling that follows it
// within its frame is passed over. A piece that holds
// "MLPPP_CONTROLLER_CMDTYPE_GET_API_RESPONSE" is the answer too. Anything else is
// another message of the sub-module's, to be run once the exchange is over; it ends at
// its frame's end or where the next marker, header or answer begins.
//
// The message the loop was receiving when the request went out is settled first by what
// comes next: a marker, a header or an answer shows that it was whole (LoopEnd);
// anything else is its rest, up to its frame's end or to where one of those begins.
// Filling at the start of a piece is what is left of a frame whose text the loop took.
//
// Each piece is read until it is whole, however TCP cuts it. No socket, no clock: the
// handler reads into writePosition() at most wanted() bytes, calls commit(), then next()
// until it says More.
class SubmoduleExchange {
public:
    static constexpr size_t bufferSize = 50000; // the largest answer is one byte less
    static constexpr size_t frameSize = VarnelUtils::messageSize;

    enum class Step {
        More,     // more bytes are needed
        LoopEnd,  // the loop's unfinished message was whole
        FrameEnd, // the rest of the loop's message: piece() is to be held back
        Header,   // the answer's size is known: it is read next
        Other,    // another message: piece() is to be held back
        Answer,   // text() is the answer; after() what was read past it
        Refused,  // the header announced a size that does not fit: the exchange fails
    };

    // `loopHolds`: bytes the loop holds of the message it was receiving.
    explicit SubmoduleExchange(size_t loopHolds);

    char* writePosition() { return buffer_.data() + have_; }
    // At least 1 once next() said More.
    size_t wanted() const;
    // `n` bytes were read into writePosition().
    void commit(size_t n) { have_ += n; }
    Step next();

    // The bytes of the piece that next() finished, as received.
    std::string_view piece() const { return {piece_.data(), piece_.size()}; }
    // The piece ended where something else began, not with its frame.
    bool pieceEnded() const { return pieceEnded_; }
    // Its text: up to its first NUL.
    const std::string& text() const { return text_; }
    // The size that the last header announced.
    int announced() const { return announced_; }
    // Bytes read past the answer: the loop's.
    std::string_view after() const { return {buffer_.data(), have_}; }

    // Classifies a piece: 0 answer header (`*size` set), 1 answer, 2 anything else.
    static int parseCmd(const std::string& msg, int* size);

private:
    enum class Phase { LoopRest, Piece, Filling, Body };
    // Takes the first `n` bytes as the piece.
    void takePiece(size_t n, bool ended);
    void consume(size_t n);
    Step classify();
    Step header(size_t end);
    // Takes the frame `bytes` begin with as the piece: up to the next name, or whole
    // frameSize bytes; false while it is neither.
    bool takeFrame(std::string_view bytes);

    std::vector<char> buffer_;
    size_t have_ = 0;
    Phase phase_ = Phase::Piece;
    size_t owed_ = 0;     // what is left of the loop's frame
    size_t fillLeft_ = 0; // what is left of the header's frame
    std::string piece_;
    bool pieceEnded_ = false;
    std::string text_;
    int announced_ = 0;
};

} // namespace quillet
