#pragma once

// The component logging layer: a logger object carries a module number and a name; a
// message is written with stream syntax after a level manipulator
//     logger << oam::info << "text " << 42;
// collected in the calling thread's 255-character buffer and handed to the syslog bridge
// in pieces of at most 255 characters, each with the logger's "[name] " prefix, its level
// and its module. The emitter is a one-shot, prefix-less writer used by a main for its
// start message.

#include "oam/detail/Syslog.h"

#include <boost/function.hpp>
#include <boost/thread/tss.hpp>

#include <cstddef>
#include <ios>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace oam {
namespace detail {

class ILogBuffer {
public:
    virtual ~ILogBuffer() = default;
    // The sink runs when the buffer is full and one more character arrives.
    virtual void sink(boost::function<void()> sink) = 0;
    virtual void sink() = 0;
    virtual std::streamsize in_avail() const = 0;
    virtual char const* c_str() const = 0;
    virtual void reset() = 0;
};

// A stream buffer over a fixed array: N characters of put area and one for the NUL.
template <std::size_t N>
class LogBuffer : public ILogBuffer, public std::streambuf {
public:
    LogBuffer() { setp(area_, area_ + N); }
    ~LogBuffer() override = default;
    LogBuffer(LogBuffer const&) = delete;
    LogBuffer& operator=(LogBuffer const&) = delete;

    void sink(boost::function<void()> sink) override { sink_ = std::move(sink); }
    void sink() override { sink_.clear(); }
    std::streamsize in_avail() const override { return pptr() - pbase(); }
    char const* c_str() const override
    {
        *pptr() = '\0';
        return area_;
    }
    void reset() override { setp(area_, area_ + N); }

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        // Without a sink (between messages) the character is lost: the buffer is full.
        if (sink_) {
            sink_();
            if (pptr() < epptr()) {
                *pptr() = traits_type::to_char_type(c);
                pbump(1);
            }
        }
        return c;
    }

private:
    mutable char area_[N + 1];
    boost::function<void()> sink_;
};

// One buffer and stream per thread, made by the thread's first message.
template <std::size_t N>
class ThreadLocalBuffer {
public:
    struct LogStorage {
        LogBuffer<N> buffer;
        std::ostream stream{&buffer};
    };

    LogStorage& storage() const
    {
        LogStorage* storage = storage_.get();
        if (!storage) {
            storage = new LogStorage;
            storage_.reset(storage);
        }
        return *storage;
    }

    static ThreadLocalBuffer instance;

private:
    mutable boost::thread_specific_ptr<LogStorage> storage_;
};

template <std::size_t N>
ThreadLocalBuffer<N> ThreadLocalBuffer<N>::instance;

// One message in progress: restores the stream's format flags when the message ends.
class BaseFlusher {
public:
    BaseFlusher(unsigned module, std::ostream& stream)
        : module(module), stream(stream), savedFlags(stream.flags())
    {
    }
    BaseFlusher(BaseFlusher const&) = delete;
    BaseFlusher& operator=(BaseFlusher const&) = delete;
    virtual ~BaseFlusher() { stream.flags(savedFlags); }

    template <class T>
    BaseFlusher& operator<<(T const& value)
    {
        stream << value;
        return *this;
    }
    BaseFlusher& operator<<(std::ostream& (*manipulator)(std::ostream&))
    {
        stream << manipulator;
        return *this;
    }
    BaseFlusher& operator<<(std::ios_base& (*manipulator)(std::ios_base&))
    {
        stream << manipulator;
        return *this;
    }
    // "[ a, b, ]"; no element: "[ ]".
    BaseFlusher& operator<<(std::vector<std::string> const& values)
    {
        stream << "[ ";
        for (auto const& value : values)
            stream << value << ", ";
        stream << "]";
        return *this;
    }

    unsigned module;
    std::ostream& stream;
    std::ios_base::fmtflags savedFlags;
};

template <ESeverityLevel L>
class Flusher : public BaseFlusher {
public:
    Flusher(unsigned module, std::string const& prefix, ILogBuffer* buffer, std::ostream& stream)
        : BaseFlusher(module, stream), prefix(prefix), buffer(buffer)
    {
        // The sink holds this object's address: a flusher is never copied or moved.
        this->buffer->sink([this] { flush(); });
    }
    ~Flusher() override
    {
        if (buffer->in_avail() > 0)
            flush();
        buffer->sink();
    }

    void flush()
    {
        PrintToSyslog(L, module, prefix.c_str(), buffer->c_str());
        buffer->reset();
    }

    std::string const& prefix;
    ILogBuffer* buffer;
};

// A prefix-less one-shot writer; its text goes out at info level.
class Emitter {
public:
    Emitter(unsigned module, ILogBuffer* buffer, std::ostream& stream);
    Emitter(Emitter const&) = delete;
    Emitter& operator=(Emitter const&) = delete;
    ~Emitter();

    void flush();

    unsigned module;
    ILogBuffer* buffer;
    std::ostream* stream;
    std::ios_base::fmtflags savedFlags;
};

// The process-wide buffer and stream of an emitter.
template <unsigned Module, std::size_t N>
struct Emit {
    LogBuffer<N> buffer;
    std::ostream stream{&buffer};
};

} // namespace detail

// Level manipulators: each only starts a message of its level.
inline detail::Flusher<detail::ESeverityLevel_Debug> debug(unsigned module, std::string const& prefix,
                                                           detail::ILogBuffer* buffer, std::ostream& stream)
{
    return detail::Flusher<detail::ESeverityLevel_Debug>(module, prefix, buffer, stream);
}
inline detail::Flusher<detail::ESeverityLevel_Info> info(unsigned module, std::string const& prefix,
                                                         detail::ILogBuffer* buffer, std::ostream& stream)
{
    return detail::Flusher<detail::ESeverityLevel_Info>(module, prefix, buffer, stream);
}
inline detail::Flusher<detail::ESeverityLevel_Warning> warning(unsigned module, std::string const& prefix,
                                                               detail::ILogBuffer* buffer, std::ostream& stream)
{
    return detail::Flusher<detail::ESeverityLevel_Warning>(module, prefix, buffer, stream);
}
inline detail::Flusher<detail::ESeverityLevel_Error> error(unsigned module, std::string const& prefix,
                                                           detail::ILogBuffer* buffer, std::ostream& stream)
{
    return detail::Flusher<detail::ESeverityLevel_Error>(module, prefix, buffer, stream);
}

// A logger: a static of a source file or a field of a class. Its only state, the
// prefix, never changes, so one logger may be used from several threads.
template <unsigned Module, std::size_t N>
class BaseLogger {
public:
    explicit BaseLogger(std::string const& name) : prefix_("[" + name + "] ") {}

    template <class F>
    F operator<<(F (*manipulator)(unsigned, std::string const&, detail::ILogBuffer*, std::ostream&)) const
    {
        auto& storage = detail::ThreadLocalBuffer<N>::instance.storage();
        return manipulator(Module, prefix_, &storage.buffer, storage.stream);
    }

    std::string const& prefix() const { return prefix_; }

    // The emitter's buffer of this module (used for the start message of a main).
    static detail::Emit<Module, N> emit;

private:
    std::string prefix_;
};

template <unsigned Module, std::size_t N>
detail::Emit<Module, N> BaseLogger<Module, N>::emit;

} // namespace oam
