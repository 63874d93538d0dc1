/*
 * Tests SmartPointer's sharing and deletion, its reference count under concurrent copying, and the
 * critical log line for a checked access to no object. The global `alive` counts live Widgets, so
 * each test reads it to see when the last holder deleted the object.
 */
#include "nubo/SmartPointer.h"

#include "testkit/Sandbox.h"
#include "testkit/Syslog.h"

#include <atomic>
#include <gtest/gtest.h>
#include <syslog.h>
#include <thread>
#include <vector>

namespace {
std::atomic<int> alive{0};
} // namespace

struct Widget {
    Widget() { ++alive; }
    ~Widget() { --alive; }
    int value = 7;
};

namespace ns {
struct Gadget {};
} // namespace ns

TEST(SmartPointer, CopiesShareOneObjectDeletedByTheLastHolder)
{
    {
        nubo::SmartPointer<Widget> a(new Widget);
        EXPECT_EQ(1, alive.load());
        nubo::SmartPointer<Widget> b = a;
        nubo::SmartPointer<Widget> c;
        c = b;
        EXPECT_EQ(a.get(), c.get());
        c->value = 9;
        EXPECT_EQ(9, (*a).value);

        nubo::SmartPointer<Widget> moved(std::move(b));
        EXPECT_TRUE(b.isNull());
        EXPECT_EQ(a.get(), moved.get());

        // From here only c and moved hold the first Widget, so the count must stay 1 until both
        // have let go.
        a.reset();
        nubo::SmartPointer<Widget>& self = c;
        c = self; // self-assignment keeps the object
        moved.reset();
        EXPECT_EQ(1, alive.load()) << "c still holds it";
        c.reset(new Widget);
        EXPECT_EQ(1, alive.load()) << "the old object went with its last holder";
    }
    EXPECT_EQ(0, alive.load());
}

TEST(SmartPointer, CopiesFromManyThreads)
{
    nubo::SmartPointer<Widget> shared(new Widget);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([shared] {
            for (int i = 0; i < 10000; ++i) {
                nubo::SmartPointer<Widget> copy = shared;
                nubo::SmartPointer<Widget> other(std::move(copy));
                (void)other.get();
            }
        });
    for (auto& t : threads)
        t.join();
    // The threads' copies are gone once they are joined, so shared's reset alone deletes the
    // object.
    EXPECT_EQ(1, alive.load());
    shared.reset();
    EXPECT_EQ(0, alive.load());
}

TEST(SmartPointer, CheckedGetOfNothingLogsTheSignatureAtCritical)
{
    TESTKIT_REQUIRE_SANDBOX();
    testkit::SyslogReceiver logs;
    nubo::SmartPointer<Widget> empty;
    EXPECT_EQ(nullptr, empty.checked_get());
    nubo::SmartPointer<ns::Gadget> released(new ns::Gadget);
    released.reset();
    // operator-> goes through checked_get, so a reset pointer logs as an empty one does, with the
    // namespace kept in the demangled name.
    EXPECT_EQ(nullptr, released.operator->());
    nubo::SmartPointer<Widget> full(new Widget);
    EXPECT_NE(nullptr, full.checked_get());

    ASSERT_TRUE(logs.waitFor(LOG_CRIT, "T* nubo::SmartPointerData<T>::checked_get() const [with T = Widget]: null pointer"));
    ASSERT_TRUE(logs.waitFor(LOG_CRIT,
                             "T* nubo::SmartPointerData<T>::checked_get() const [with T = ns::Gadget]: null pointer"));
    // Waiting for a marker logged last ensures every earlier record has arrived; three means the
    // two critical lines plus the marker.
    syslog(LOG_DEBUG, "end");
    ASSERT_TRUE(logs.waitFor(LOG_DEBUG, "end"));
    EXPECT_EQ(3u, logs.records().size()) << "nothing logged for a full pointer";
}
