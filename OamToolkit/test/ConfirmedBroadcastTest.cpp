// The confirmed broadcast: ordering of confirmations and completion, refusals, and
// confirmations that come too late.
#include "ToolkitTestSupport.h"

#include "tools/ConfirmedBroadcast.h"

#include <syslog.h>

namespace {

using toolkittest::LogRecorder;

// A client that confirms at once, or keeps its confirmation for later.
struct Client {
    // When false, operation keeps its confirmation in kept for the test to call later; got records
    // every value received, confirmed or not.
    bool atOnce = true;
    std::vector<int> got;
    std::vector<std::function<void()>> kept;
    // Has the shape call expects: the confirmation first, then the broadcast's arguments.
    void operation(std::function<void()> done, int value)
    {
        got.push_back(value);
        if (atOnce)
            done();
        else
            kept.push_back(done);
    }
};

using Broadcast = oamtoolkit::tools::ConfirmedBroadcast<Client*>;

const std::string prefix = "300001 [ConfirmedBroadcast] ";

// Both confirm inside call's loop: a's confirmation leaves one client awaited, b's empties the
// set, and the completion runs before call returns.
TEST(ConfirmedBroadcast, ClientsThatConfirmAtOnceFinishInsideTheCall)
{
    LogRecorder log;
    Broadcast broadcast;
    Client a, b;
    std::vector<Client*> clients{&a, &b};
    int completed = 0;
    std::size_t linesBeforeCompletion = 0;
    broadcast.call(
        [&] {
            linesBeforeCompletion = log.lines().size();
            ++completed;
        },
        clients, &Client::operation, 7);
    EXPECT_EQ(completed, 1);
    // Three lines precede the completion: the broadcast, the one client still awaited, and the
    // launching line, which is written before the completion runs.
    EXPECT_EQ(linesBeforeCompletion, 3u);
    EXPECT_EQ(a.got, std::vector<int>{7});
    EXPECT_EQ(b.got, std::vector<int>{7});
    EXPECT_FALSE(broadcast.inProgress());
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               prefix + "Broadcasting message to: 2 clients. Waiting for confirmation.",
                               prefix + "Still waiting for: 1 clients.",
                               prefix + "All clients confirmed message. Lunching callback.",
                               prefix + "Callback finished..",
                           }));
    // The broadcast line is debug while the waiting count is info.
    EXPECT_EQ(log.lines()[0].priority, LOG_DEBUG);
    EXPECT_EQ(log.lines()[1].priority, LOG_INFO);
}

// Only later holds back, so after call the set still awaits it and inProgress is true.
TEST(ConfirmedBroadcast, ALateConfirmationRunsTheCompletionAndASecondCallIsRefusedMeanwhile)
{
    LogRecorder log;
    Broadcast broadcast;
    Client now, later;
    later.atOnce = false;
    std::vector<Client*> clients{&now, &later};
    int completed = 0;
    broadcast.call([&] { ++completed; }, clients, &Client::operation, 1);
    EXPECT_EQ(completed, 0);
    EXPECT_TRUE(broadcast.inProgress());

    int second = 0;
    // Refused while the first is open: now does not receive 2, and the refused completion is never
    // stored, so confirming the first broadcast runs only its own completion.
    broadcast.call([&] { ++second; }, clients, &Client::operation, 2);
    EXPECT_EQ(now.got, std::vector<int>{1});
    EXPECT_EQ(log.count(LOG_ERR, prefix + "Trying to broadcast but last broadcast not finished. Rejecting."), 1u);

    ASSERT_EQ(later.kept.size(), 1u);
    later.kept[0]();
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(second, 0);
    EXPECT_FALSE(broadcast.inProgress());
}

// With nothing to await, call runs the completion itself right after the broadcasting line.
TEST(ConfirmedBroadcast, NoClientsCompletesAtOnce)
{
    LogRecorder log;
    Broadcast broadcast;
    std::vector<Client*> none;
    int completed = 0;
    broadcast.call([&] { ++completed; }, none, &Client::operation, 1);
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(log.texts().front(), prefix + "Broadcasting message to: 0 clients. Waiting for confirmation.");
}

// The set holds a once while operation is called for each entry, so a gets two confirmations and
// the first one empties the set and completes.
TEST(ConfirmedBroadcast, AClientListedTwiceIsAwaitedOnce)
{
    Broadcast broadcast;
    Client a;
    a.atOnce = false;
    std::vector<Client*> clients{&a, &a};
    int completed = 0;
    broadcast.call([&] { ++completed; }, clients, &Client::operation, 1);
    ASSERT_EQ(a.kept.size(), 2u);
    a.kept[0]();
    EXPECT_EQ(completed, 1);
}

// A confirmation that is not awaited is logged; the rest of the confirmation runs as
// for any other (the closing lines when nothing else is awaited, the waiting count
// otherwise), and it neither counts nor runs a completion a second time.
TEST(ConfirmedBroadcast, AConfirmationNotAwaitedIsLoggedAndCountsForNothing)
{
    const std::string problem = prefix + "Problem with deleting client.";
    const std::string all = prefix + "All clients confirmed message. Lunching callback.";
    const std::string finished = prefix + "Callback finished..";
    struct Case {
        char const* what;
        // Runs the broadcasts; the completions that ran.
        std::function<int(Broadcast&, LogRecorder&)> run;
        std::vector<std::string> lines; // from the confirmation not awaited on
        int completions;
    };
    // In the first case the second call of one confirmation finds its client gone and no newer
    // broadcast; in the second, the first broadcast's confirmation carries an older number, so it
    // leaves the newer broadcast's two awaited clients untouched.
    const std::vector<Case> cases = {
        {"twice, after its broadcast ended",
         [](Broadcast& broadcast, LogRecorder& log) {
             Client twice;
             twice.atOnce = false;
             std::vector<Client*> clients{&twice};
             int completed = 0;
             broadcast.call([&] { ++completed; }, clients, &Client::operation, 1);
             twice.kept[0]();
             // Cleared so the lines hold only what the unawaited confirmation writes: the error,
             // then the closing lines, with no completion run since none is stored.
             log.clear();
             twice.kept[0]();
             EXPECT_FALSE(broadcast.inProgress());
             return completed;
         },
         {problem, all, finished},
         1},
        {"late, during a newer broadcast that awaits it and another",
         [](Broadcast& broadcast, LogRecorder& log) {
             Client twice, slow;
             twice.atOnce = false;
             slow.atOnce = false;
             std::vector<Client*> first{&twice};
             int completed = 0;
             broadcast.call([&] { ++completed; }, first, &Client::operation, 1);
             twice.kept[0]();
             std::vector<Client*> second{&twice, &slow};
             broadcast.call([&] { ++completed; }, second, &Client::operation, 2);
             log.clear();
             // The first broadcast's callable, called again while the second is open.
             twice.kept[0]();
             // It did not count for the newer one.
             slow.kept.at(0)();
             EXPECT_TRUE(broadcast.inProgress());
             twice.kept.at(1)();
             EXPECT_FALSE(broadcast.inProgress());
             return completed;
         },
         {problem, prefix + "Still waiting for: 2 clients.", prefix + "Still waiting for: 1 clients.", all, finished},
         2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        LogRecorder log;
        Broadcast broadcast;
        EXPECT_EQ(c.run(broadcast, log), c.completions);
        EXPECT_EQ(log.texts(), c.lines);
        // Each case logs the error exactly once, for its one confirmation not awaited.
        EXPECT_EQ(log.count(LOG_ERR, problem), 1u);
    }
}

// The completion calls the same confirmation again: not awaited, it empties nothing and finds the
// completion still stored but running, so it logs both closing lines without a second run.
TEST(ConfirmedBroadcast, AConfirmationFromInsideTheCompletionRunsNoSecondCompletion)
{
    LogRecorder log;
    Broadcast broadcast;
    Client a;
    a.atOnce = false;
    std::vector<Client*> clients{&a};
    int completed = 0;
    broadcast.call(
        [&] {
            ++completed;
            // Drops the outer confirmation's lines so far, so what remains starts with the inner
            // confirmation's error.
            log.clear();
            a.kept[0]();
        },
        clients, &Client::operation, 1);
    // This first confirmation starts the completion; the second is made inside it.
    a.kept[0]();
    EXPECT_EQ(completed, 1);
    // The second confirmation's closing lines, inside the completion, then the first's.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{prefix + "Problem with deleting client.",
                                                     prefix + "All clients confirmed message. Lunching callback.",
                                                     prefix + "Callback finished..", prefix + "Callback finished.."}));
    // The stored completion is cleared once it returns, so nothing is left in progress.
    EXPECT_FALSE(broadcast.inProgress());
}

} // namespace
