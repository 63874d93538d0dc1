#pragma once

#include <cstdint>
#include <string>

namespace oam {
namespace tolk {

class CommunicationPoint;
using ConnectionId = std::uint64_t;

// One received message: a 16-bit identifier and its payload bytes, with the connection
// it came from. Handlers reach it through payload() (a void*) or payloadPointer() (the
// pointer that a void** handler gets by address); both point at this Message.
class Message {
public:
    Message(unsigned short id, std::string data, ConnectionId source, CommunicationPoint* point)
        : id_(id), data_(std::move(data)), source_(source), point_(point)
    {
    }

    unsigned short id() const { return id_; }
    std::string const& data() const { return data_; }
    ConnectionId source() const { return source_; }
    CommunicationPoint* communicationPoint() const { return point_; }

    void* payload() const { return const_cast<Message*>(this); }
    void* payloadPointer() const { return const_cast<Message*>(this); }

    // Sends a message back to the connection this one came from; false when it is gone
    // or the message cannot be sent.
    bool reply(unsigned short id, std::string const& data) const;

private:
    unsigned short id_;
    std::string data_;
    ConnectionId source_;
    CommunicationPoint* point_;
};

} // namespace tolk
} // namespace oam
