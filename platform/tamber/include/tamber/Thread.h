#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>

namespace Tamber {

namespace detail {
void logThreadEnd(const char* name, const char* what);
} // namespace detail

// Runs the body of the thread `name`. Nothing thrown may leave a thread's entry: it
// would end the whole process. What the body throws is logged once and ends the body.
template <typename Body>
void runThreadBody(const char* name, Body&& body) noexcept
{
    try {
        body();
    } catch (const std::exception& e) {
        detail::logThreadEnd(name, e.what());
    } catch (...) {
        detail::logThreadEnd(name, nullptr);
    }
}

// Scheduling priority and policy as pthreads number them (policy 0 is SCHED_OTHER, the
// normal time-sharing one, where the priority must be 0).
using Priority = int;
using SchedulingPolicy = int;

// A named pthread that runs run() once. Owned by the object that made it; that owner
// calls stop() (or lets the destructor do it) before it destroys what run() uses.
//
// stop() asks the body to end and then interrupts it: it sets the stop request, wakes
// sleep(), and sends the thread a signal whose handler does nothing, so that a blocking
// call (recv, connect, accept, poll, ...) returns EINTR. It repeats the signal until the
// body has returned, then joins the thread. The body's part of the contract: after any
// call that failed or returned early, check stopRequested() and return when it is set.
class Thread {
public:
    // `stackSize` 0 keeps the default; the name is cut to the kernel's 15 characters.
    // A detached thread is never joined: stop() only waits until its body has returned.
    Thread(unsigned long stackSize, Priority priority, SchedulingPolicy policy, const std::string& name,
           bool detached);
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts run() on a new thread; false when it was started before or cannot be made.
    bool start();
    // Ends the thread as described above; returns at once when it never started or
    // has ended. Called from the thread itself it only sets the request.
    void stop();

    bool stopRequested() const;
    // Sleeps up to `duration`; false when a stop was requested (which wakes it early).
    bool sleep(std::chrono::milliseconds duration);

    const std::string& name() const { return name_; }
    // True from start() until the body has returned.
    bool running() const;

    // The signal stop() interrupts blocking calls with.
    static int interruptSignal();

protected:
    virtual void run() = 0;

private:
    // Shared with the running thread, which still signals the end after its body has
    // returned, when a detached thread's owner may already be gone.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool started = false;
        bool finished = false;
        bool joined = false;
        bool stopRequested = false;
    };
    struct Start;
    static void* entry(void* start);

    unsigned long stackSize_;
    Priority priority_;
    SchedulingPolicy policy_;
    std::string name_;
    bool detached_;
    pthread_t thread_{};
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A Thread that runs one member function of one object.
template <typename T>
class MethodThread : public Thread {
public:
    using Method = void (T::*)();

    MethodThread(T* object, Method method, unsigned long stackSize, Priority priority,
                 SchedulingPolicy policy, const std::string& name, bool detached)
        : Thread(stackSize, priority, policy, name, detached), object_(object), method_(method)
    {
    }
    // Stops here, while run() can still reach object_ and method_.
    ~MethodThread() override { stop(); }

protected:
    void run() override { (object_->*method_)(); }

private:
    T* object_;
    Method method_;
};

} // namespace Tamber
