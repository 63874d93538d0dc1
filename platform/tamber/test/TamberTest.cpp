#include "tamber/Mutex.h"
#include "tamber/Thread.h"

#include "testkit/Sandbox.h"
#include "testkit/Syslog.h"

#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

// A listener in miniature: blocks in recv on a socket nobody writes to, as the daemons'
// listener threads do while their sibling daemon is quiet.
class Listener {
public:
    Listener()
        : thread(this, &Listener::listen, 0x80000, 0, 0, "TriggerEventHandler", false)
    {
        socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds);
    }
    ~Listener()
    {
        thread.stop();
        close(fds[0]);
        close(fds[1]);
    }

    void listen()
    {
        char name[32] = "";
        pthread_getname_np(pthread_self(), name, sizeof(name));
        threadName = name;
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stackSize);
        pthread_attr_destroy(&attr);
        started = true;
        for (;;) {
            char buffer[64];
            const ssize_t n = recv(fds[0], buffer, sizeof(buffer), 0);
            if (n < 0 && errno == EINTR)
                ++interrupts;
            if (thread.stopRequested())
                return;
            if (n > 0)
                ++packets;
        }
    }

    int fds[2];
    std::atomic<bool> started{false};
    std::atomic<int> packets{0};
    std::atomic<int> interrupts{0};
    std::string threadName;
    size_t stackSize = 0;
    Tamber::MethodThread<Listener> thread;
};

bool waitUntil(const std::function<bool()>& condition)
{
    for (int i = 0; i < 2000; ++i) {
        if (condition())
            return true;
        usleep(5000);
    }
    return false;
}

} // namespace

TEST(TamberThread, RunsTheMethodOnANamedThreadAndStopEndsABlockedReceive)
{
    Listener listener;
    EXPECT_FALSE(listener.thread.running());
    ASSERT_TRUE(listener.thread.start());
    EXPECT_FALSE(listener.thread.start()) << "a thread starts once";
    ASSERT_TRUE(waitUntil([&] { return listener.started.load(); }));
    send(listener.fds[1], "x", 1, 0);
    ASSERT_TRUE(waitUntil([&] { return listener.packets.load() == 1; }));
    EXPECT_EQ("TriggerEventHan", listener.threadName) << "names are cut to the kernel's 15 characters";
    EXPECT_GE(listener.stackSize, size_t(0x80000));

    listener.thread.stop(); // returns only once the body has ended and been joined
    EXPECT_FALSE(listener.thread.running());
    EXPECT_TRUE(listener.thread.stopRequested());
    EXPECT_GE(listener.interrupts.load(), 1);
    listener.thread.stop(); // a second stop is harmless
}

TEST(TamberThread, DestructorStopsARunningThread)
{
    auto listener = std::make_unique<Listener>();
    ASSERT_TRUE(listener->thread.start());
    ASSERT_TRUE(waitUntil([&] { return listener->started.load(); }));
    listener.reset(); // must not hang or touch freed memory (ASan/TSan)
}

TEST(TamberThread, StopBeforeStartAndSleepWokenByStop)
{
    struct Sleeper {
        Tamber::MethodThread<Sleeper> thread{this, &Sleeper::body, 0, 0, 0, "sleeper", false};
        std::atomic<int> result{-1};
        void body() { result = thread.sleep(std::chrono::hours(1)) ? 1 : 0; }
    } sleeper;
    sleeper.thread.stop(); // never started: nothing to do
    ASSERT_TRUE(sleeper.thread.start());
    sleeper.thread.stop();
    EXPECT_EQ(0, sleeper.result.load()) << "sleep reports that it was cut short by stop";
}

TEST(TamberThread, DetachedThreadIsWaitedFor)
{
    struct Worker {
        Tamber::MethodThread<Worker> thread{this, &Worker::body, 0, 0, 0, "worker", true};
        std::atomic<bool> done{false};
        void body()
        {
            while (thread.sleep(std::chrono::milliseconds(1))) {
            }
            done = true;
        }
    } worker;
    ASSERT_TRUE(worker.thread.start());
    worker.thread.stop();
    EXPECT_TRUE(worker.done.load());
}

TEST(TamberThread, ExceptionInTheBodyIsLoggedAndEndsOnlyThatThread)
{
    TESTKIT_REQUIRE_SANDBOX();
    testkit::SyslogReceiver logs;
    struct Thrower {
        Tamber::MethodThread<Thrower> thread{this, &Thrower::body, 0, 0, 0, "thrower", false};
        void body() { throw std::runtime_error("bad packet"); }
    } thrower;
    ASSERT_TRUE(thrower.thread.start());
    EXPECT_TRUE(logs.waitFor(LOG_ERR, "Thread thrower ended by an exception: bad packet"));
    thrower.thread.stop();
    EXPECT_FALSE(thrower.thread.running());
}

// Raw thread entries run their bodies through runThreadBody: whatever the body throws is
// logged once and returns to the entry, never through it.
TEST(TamberThread, RunThreadBodyLogsWhatTheBodyThrowsOnce)
{
    TESTKIT_REQUIRE_SANDBOX();
    testkit::SyslogReceiver logs;
    const struct {
        const char* name;
        std::function<void()> body;
        const char* logged; // nullptr: nothing
    } cases[] = {
        {"returns", [] {}, nullptr},
        {"std", [] { throw std::runtime_error("no room"); }, "Thread std ended by an exception: no room"},
        {"other", [] { throw 7; }, "Thread other ended by an unknown exception"},
    };
    for (const auto& c : cases) {
        bool after = false;
        std::thread thread([&] {
            Tamber::runThreadBody(c.name, c.body);
            after = true;
        });
        thread.join();
        EXPECT_TRUE(after) << c.name;
        if (c.logged != nullptr) {
            EXPECT_TRUE(logs.waitFor(LOG_ERR, c.logged)) << c.name;
            EXPECT_EQ(1u, logs.count(LOG_ERR, c.logged)) << c.name;
        }
    }
    // Every line is in by now: the thread that returns logged none.
    EXPECT_EQ(2u, logs.records().size());
}

TEST(TamberMutex, LockGuardsAndUnlocksEarly)
{
    Tamber::Mutex mutex;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                Tamber::Lock<Tamber::Mutex> lock(mutex);
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(40000, counter);

    // After an early unlock another thread can take the mutex while the lock object lives.
    Tamber::Lock<Tamber::Mutex> lock(mutex);
    lock.unlock();
    std::atomic<bool> taken{false};
    std::thread other([&] {
        Tamber::Lock<Tamber::Mutex> inner(mutex);
        taken = true;
    });
    other.join();
    EXPECT_TRUE(taken.load());
}

// The same lock holds a bare pthread mutex: taken for the scope, and after an early
// unlock never released a second time (the mutex may by then be someone else's).
TEST(TamberMutex, PthreadLockHoldsABareMutexForItsScope)
{
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    const auto held = [&mutex] {
        if (pthread_mutex_trylock(&mutex) != 0)
            return true;
        pthread_mutex_unlock(&mutex);
        return false;
    };
    {
        Tamber::PthreadLock lock(mutex);
        EXPECT_TRUE(held());
    }
    EXPECT_FALSE(held()) << "released at the end of the scope";
    {
        Tamber::PthreadLock lock(mutex);
        lock.unlock();
        EXPECT_FALSE(held()) << "released by unlock()";
        pthread_mutex_lock(&mutex); // taken again, by other code
    }
    EXPECT_TRUE(held()) << "the scope's end released a mutex the lock no longer held";
    pthread_mutex_unlock(&mutex);
}

TEST(TamberMutex, CreateFlags)
{
    Tamber::MutexData plain;
    ASSERT_EQ(0, plain.create(false, false));
    EXPECT_EQ(0, plain.lock());
    EXPECT_EQ(0, plain.unlock());
    EXPECT_EQ(0, plain.destroy());

    Tamber::MutexData recursive;
    ASSERT_EQ(0, recursive.create(true, false));
    EXPECT_EQ(0, recursive.lock());
    EXPECT_EQ(0, recursive.lock()) << "the owner may lock a recursive mutex again";
    EXPECT_EQ(0, recursive.unlock());
    EXPECT_EQ(0, recursive.unlock());
}
