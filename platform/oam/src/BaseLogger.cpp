#include "oam/BaseLogger.h"

namespace oam {
namespace detail {

Emitter::Emitter(unsigned module, ILogBuffer* buffer, std::ostream& stream)
    : module(module), buffer(buffer), stream(&stream), savedFlags(stream.flags())
{
    // The sink holds this object's address: an emitter is never copied or moved.
    this->buffer->sink([this] { flush(); });
}

Emitter::~Emitter()
{
    if (buffer->in_avail() > 0)
        flush();
    buffer->sink();
    stream->flags(savedFlags);
}

void Emitter::flush()
{
    PrintToSyslog(ESeverityLevel_Info, module, buffer->c_str());
    buffer->reset();
}

} // namespace detail
} // namespace oam
