#include "quillet/PidBuffer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

using namespace quillet;
using Side = PidBuffer::Side;
using Outcome = PidBuffer::Outcome;

TEST(PidBuffer, RestartRendezvousInEitherOrderFreesTheSlotOnce)
{
    for (const auto first : {Side::LcpDown, Side::ProcessEnd}) {
        const auto second = first == Side::LcpDown ? Side::ProcessEnd : Side::LcpDown;
        PidBuffer table;
        ASSERT_TRUE(table.setPid(3, 100, 2));
        EXPECT_EQ(Outcome::Waiting, table.removePid(3, 100, first));
        EXPECT_EQ(first == Side::LcpDown ? PidBuffer::LCP_DOWN_SEEN : PidBuffer::PROCESS_ENDED, table.slot(3).state);
        EXPECT_EQ(Outcome::Freed, table.removePid(3, 100, second));
        const auto s = table.slot(3);
        EXPECT_EQ(-1, s.pid);
        EXPECT_EQ(PidBuffer::NO_EVENT, s.state);
        EXPECT_EQ(numBundles, s.bundleId);
        // Nothing holds the pid any more.
        EXPECT_EQ(Outcome::NotHolder, table.removePid(3, 100, second));
    }
}

TEST(PidBuffer, TwoLcpDownsWithoutAnEndKeepWaiting)
{
    PidBuffer table;
    table.setPid(0, 42, 0);
    EXPECT_EQ(Outcome::Waiting, table.removePid(0, 42, Side::LcpDown));
    EXPECT_EQ(Outcome::Waiting, table.removePid(0, 42, Side::LcpDown));
    EXPECT_EQ(PidBuffer::LCP_DOWN_SEEN, table.slot(0).state);
}

TEST(PidBuffer, OutOfRangeLinksAndNonPositivePidsNeverMatch)
{
    PidBuffer table;
    EXPECT_FALSE(table.setPid(84, 7, 0));
    EXPECT_FALSE(table.setPid(-1, 7, 0));
    EXPECT_EQ(numLinks, table.getLinkNumber(7));
    // Free slots hold -1 and bundles start at 0: neither may match a record's pid.
    EXPECT_EQ(numLinks, table.getLinkNumber(-1));
    EXPECT_EQ(numLinks, table.getLinkNumber(0));
    EXPECT_EQ(numBundles, table.getBundleId(0));
    EXPECT_EQ(numBundles, table.getBundleId(-5));
    EXPECT_FALSE(table.noteIpcpReport(0));
    EXPECT_EQ(Outcome::NotHolder, table.removePid(-1, -1, Side::LcpDown));
    int recorded = 0;
    EXPECT_EQ(-1, table.pidToSignal(84, recorded));
    EXPECT_EQ(-1, table.pidToSignal(-3, recorded));
    EXPECT_EQ(-1, table.pidToSignal(5, recorded)); // never started
}

TEST(PidBuffer, AReapedProcessIsNeverSignalledAgain)
{
    PidBuffer table;
    table.setPid(4, 321, 1);
    int recorded = 0;
    EXPECT_EQ(321, table.pidToSignal(4, recorded));
    EXPECT_EQ(4, table.markReaped(321));
    EXPECT_EQ(-1, table.pidToSignal(4, recorded));
    EXPECT_EQ(321, recorded);
    // Still found by pid: its LCP down may come after the end was reaped.
    EXPECT_EQ(4, table.getLinkNumber(321));
    // A new start of the link can be signalled again.
    table.setPid(4, 400, 1);
    EXPECT_EQ(400, table.pidToSignal(4, recorded));
    EXPECT_EQ(numLinks, table.markReaped(999));

    // A reaped pid given again to a pppd of a later link names that one while it runs.
    table.setPid(6, 500, 0);
    EXPECT_EQ(6, table.markReaped(500));
    table.setPid(8, 500, 0);
    EXPECT_EQ(8, table.getLinkNumber(500));
    EXPECT_EQ(8, table.markReaped(500));
    EXPECT_EQ(6, table.getLinkNumber(500));
    EXPECT_EQ(numLinks, table.markReaped(500));

    // A signal goes only to a process of the table not yet reaped (signal 0: none sent).
    const int self = static_cast<int>(getpid());
    table.setPid(5, self, 0);
    EXPECT_EQ(0, table.signalRunning(self, 0));
    EXPECT_EQ(5, table.markReaped(self));
    EXPECT_EQ(ESRCH, table.signalRunning(self, 0));
    EXPECT_EQ(ESRCH, table.signalRunning(static_cast<int>(getppid()), 0)) << "not a pppd of the table";
}

TEST(PidBuffer, IpcpReportsRememberThePidPerBundle)
{
    PidBuffer table;
    table.setPid(1, 55, 3);
    table.setPid(2, 56, 16); // a bundle number the table does not have
    EXPECT_TRUE(table.noteIpcpReport(55));
    EXPECT_EQ(3, table.getBundleId(55));
    EXPECT_EQ(55, table.bundlePid(3));
    EXPECT_FALSE(table.noteIpcpReport(56));
    EXPECT_FALSE(table.noteIpcpReport(57));
    EXPECT_EQ(numBundles, table.getBundleId(56));
}

TEST(PidBuffer, ASpawnIsFiledUnlessAStopOfItsLinkCameSinceItWasQueued)
{
    PidBuffer table;
    int spawns = 0;
    const auto spawnAs = [&spawns](pid_t pid) {
        return [&spawns, pid] {
            ++spawns;
            return pid;
        };
    };
    EXPECT_EQ(777, table.spawnAndFile(3, 2, spawnAs(777)));
    EXPECT_EQ(3, table.getLinkNumber(777));
    EXPECT_EQ(2, table.slot(3).bundleId);

    // A stop between the queueing and the spawn withdraws the start: no spawn at all.
    const int stopsSeen = table.stopCount(4);
    int recorded = 0;
    EXPECT_EQ(-1, table.pidToSignal(4, recorded));
    EXPECT_EQ(0, table.spawnAndFile(4, 0, spawnAs(888), stopsSeen));
    EXPECT_EQ(1, spawns);
    EXPECT_EQ(-1, table.slot(4).pid);
    // A start queued after the stop goes ahead.
    EXPECT_EQ(889, table.spawnAndFile(4, 0, spawnAs(889), table.stopCount(4)));
    EXPECT_EQ(4, table.getLinkNumber(889));

    // A failed spawn leaves the slot; a link outside the table is spawned, not filed.
    EXPECT_EQ(-1, table.spawnAndFile(3, 5, spawnAs(-1)));
    EXPECT_EQ(777, table.slot(3).pid);
    EXPECT_EQ(990, table.spawnAndFile(84, 0, spawnAs(990)));
    EXPECT_EQ(numLinks, table.getLinkNumber(990));
}
