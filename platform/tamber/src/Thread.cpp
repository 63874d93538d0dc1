#include "tamber/Thread.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <exception>
#include <limits.h>
#include <sched.h>
#include <syslog.h>

namespace Tamber {

namespace {

extern "C" void onInterrupt(int) {}

// Installs the do-nothing handler once, without SA_RESTART so that blocking calls return
// EINTR. A handler that someone else installed for the signal is left alone.
void installInterruptHandler()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (sigaction(Thread::interruptSignal(), nullptr, &current) != 0)
            return;
        if (current.sa_handler != SIG_DFL)
            return;
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(Thread::interruptSignal(), &action, nullptr);
    });
}

} // namespace

Thread::Thread(unsigned long stackSize, Priority priority, SchedulingPolicy policy, const std::string& name,
               bool detached)
    : stackSize_(stackSize), priority_(priority), policy_(policy), name_(name), detached_(detached)
{
}

Thread::~Thread()
{
    stop();
}

int Thread::interruptSignal()
{
    return SIGRTMIN + 2;
}

struct Thread::Start {
    Thread* self;
    std::shared_ptr<State> state;
};

bool Thread::start()
{
    installInterruptHandler();
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->started)
        return false;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    if (stackSize_ != 0)
        pthread_attr_setstacksize(&attr, std::max<unsigned long>(stackSize_, PTHREAD_STACK_MIN));
    if (policy_ != SCHED_OTHER) {
        sched_param param{};
        param.sched_priority = priority_;
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, policy_);
        pthread_attr_setschedparam(&attr, &param);
    }
    if (detached_)
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);

    // The new thread starts with the interrupt signal unblocked whatever the caller blocks.
    sigset_t interrupt, previous;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, interruptSignal());
    pthread_sigmask(SIG_UNBLOCK, &interrupt, &previous);
    auto* start = new Start{this, state_};
    const int rc = pthread_create(&thread_, &attr, &Thread::entry, start);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        syslog(LOG_ERR, "Thread %s could not be started: %s", name_.c_str(), strerror(rc));
        return false;
    }
    state_->started = true;
    return true;
}

void detail::logThreadEnd(const char* name, const char* what)
{
    if (what != nullptr)
        syslog(LOG_ERR, "Thread %s ended by an exception: %s", name, what);
    else
        syslog(LOG_ERR, "Thread %s ended by an unknown exception", name);
}

void* Thread::entry(void* arg)
{
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    const std::string name = start->self->name_;
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    runThreadBody(name.c_str(), [&start] { start->self->run(); });
    // From here on the Thread object may be gone; only the shared state is used.
    std::lock_guard<std::mutex> lock(start->state->mutex);
    start->state->finished = true;
    start->state->changed.notify_all();
    return nullptr;
}

void Thread::stop()
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->started)
        return;
    state_->stopRequested = true;
    state_->changed.notify_all();
    if (pthread_equal(thread_, pthread_self()))
        return;
    // A signal that lands between the body's check and its next blocking call is lost,
    // so it is repeated until the body has returned. While `finished` is false under the
    // lock the thread is alive (it needs the lock to set it), so its id is valid.
    while (!state_->finished) {
        pthread_kill(thread_, interruptSignal());
        state_->changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (!detached_ && !state_->joined) {
        state_->joined = true;
        lock.unlock();
        pthread_join(thread_, nullptr);
    }
}

bool Thread::stopRequested() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->stopRequested;
}

bool Thread::sleep(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait_for(lock, duration, [this] { return state_->stopRequested; });
    return !state_->stopRequested;
}

bool Thread::running() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->started && !state_->finished;
}

} // namespace Tamber
