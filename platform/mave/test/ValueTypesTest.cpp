// The model's value types: class names, distinguished names, MOs and the model log line.
#include "mave/Classes.h"
#include "mave/Filter.h"
#include "mave/detail/LoggerStream.h"

#include "testkit/Eventually.h"
#include "testkit/Sandbox.h"
#include "testkit/Syslog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iomanip>
#include <sstream>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

namespace {

using mave::ClassName;
using mave::DistName;
using mave::MoBaseT;

// Inline names (those the class table knows, such as "RAT") carry no count and add no record,
// while each other name adds one record that lives as long as any handle to it.
TEST(ClassName, InlineNamesAreNotCountedAndCountedOnesFreeWithTheirLastHandle)
{
    // Taken as a baseline because records left alive by other tests would make an absolute count
    // wrong.
    const auto before = ClassName::liveRecords();
    {
        ClassName known("RAT");
        EXPECT_TRUE(known.data().isKnown());
        ClassName copy = known;
        // A copy of a known name stays uncounted, so useCount is 0 for it just as for the
        // original.
        EXPECT_EQ(copy.useCount(), 0u);
        EXPECT_EQ(ClassName::liveRecords(), before);

        ClassName counted("NOT_IN_THE_TABLE");
        EXPECT_FALSE(counted.data().isKnown());
        EXPECT_EQ(counted.useCount(), 1u);
        EXPECT_EQ(ClassName::liveRecords(), before + 1);
        {
            ClassName second = counted;
            EXPECT_EQ(counted.useCount(), 2u);
            ClassName third;
            third = second;
            EXPECT_EQ(counted.useCount(), 3u);
        }
        EXPECT_EQ(counted.useCount(), 1u);
    }
    // Once the last handle goes out of scope the counted record is freed, so the live total
    // returns to the baseline.
    EXPECT_EQ(ClassName::liveRecords(), before);
}

// Four threads each make and drop 10000 copies of one counted name; any lost update to the count
// would leave it other than 1 after the joins.
TEST(ClassName, CopiesFromManyThreadsKeepTheCountRight)
{
    const auto before = ClassName::liveRecords();
    {
        ClassName counted("SHARED_ACROSS_THREADS");
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 10000; ++i) {
                    ClassName copy = counted;
                    (void)copy;
                }
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(counted.useCount(), 1u);
    }
    EXPECT_EQ(ClassName::liveRecords(), before);
}

TEST(ClassName, OrderEqualityAndText)
{
    // The class constant of a model type converts to its text and compares equal to a name built
    // from the same text.
    const ClassName rat = MoBaseT<mave::RAT>::className;
    EXPECT_EQ(std::string(rat), "RAT");
    EXPECT_TRUE(rat.areEqual(ClassName("RAT")));
    EXPECT_FALSE(rat != ClassName("RAT"));
    // Text order across inline and counted names; the empty name first.
    const std::vector<ClassName> ordered = {ClassName(), ClassName("AAA_UNKNOWN"), ClassName("DCS"),
                                            ClassName("DCS_UNKNOWN"), rat, ClassName("ZZZ")};
    // Checks each adjacent pair in both directions and through cmp, so the order must be strict
    // and the same for inline and counted names, e.g. "DCS" before "DCS_UNKNOWN".
    for (size_t i = 0; i + 1 < ordered.size(); ++i) {
        EXPECT_TRUE(ordered[i] < ordered[i + 1]) << i;
        EXPECT_FALSE(ordered[i + 1] < ordered[i]) << i;
        EXPECT_LT(ordered[i].cmp(ordered[i + 1]), 0);
    }
    // Equal names collapse in the set: the constant and "RAT" are one entry and both "X_UNKNOWN"
    // handles another, giving 2.
    std::set<ClassName> set = {rat, ClassName("RAT"), ClassName("X_UNKNOWN"), ClassName("X_UNKNOWN")};
    EXPECT_EQ(set.size(), 2u);
}

TEST(ClassName, StreamsLikeAStringAndConcatenates)
{
    const ClassName dcs = MoBaseT<mave::DCS>::className;
    std::ostringstream s;
    // Width, fill and alignment apply as for a string: right with width 6 gives "...DCS", the next
    // insertion has width 0 again and gives "DCS", and left with width 5 gives "DCS..".
    s << std::setw(6) << std::setfill('.') << std::right << dcs << "|" << dcs << "|" << std::left << std::setw(5) << dcs;
    EXPECT_EQ(s.str(), "...DCS|DCS|DCS..");
    // Streaming the name resets the stream's width to 0, as a string insertion does.
    EXPECT_EQ(s.width(), 0);
    EXPECT_EQ(std::string("RAT-1/") + dcs, "RAT-1/DCS");
    EXPECT_EQ(dcs + "-7", "DCS-7");
}

// One parse case: the text, whether it is valid, and the class, parent text and instance the
// parsed name must report.
struct NameCase {
    std::string text;
    bool valid;
    std::string cls;
    std::string parent;
    std::uint32_t instance;
};

TEST(DistName, ParsesStepsAndNeverFailsOnBadText)
{
    const std::vector<NameCase> cases = {
        {"RAT-1", true, "RAT", "", 1},
        {"RAT-1/DCS-7", true, "DCS", "RAT-1", 7},
        {"A-1/B-2/C-0", true, "C", "A-1/B-2", 0},
        {"A-1/B-4294967295", true, "B", "A-1", 4294967295u},
        {"A-1/B-4294967296", false, "", "", 0},       // beyond 32 bits: invalid, value modulo 2^32
        {"A-1/B-99999999999999999999", false, "", "", 1661992959u},
        {"A-01", false, "", "", 1},                    // leading zero
        {"A", false, "", "", 0},
        {"A-", false, "", "", 0},
        {"-1", false, "", "", 1},
        {"A-1/", false, "", "", 1},
        {"/A-1", false, "", "", 1},
        {"A-1//B-2", false, "", "", 2},
        {"A-x", false, "", "", 0},
        {"A B-1", false, "", "", 1},
        {"A-1/B-2x", false, "", "", 2},
        {"", false, "", "", 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // Construction accepts any text; a bad one only yields a name that reports not valid.
        DistName dn(c.text);
        EXPECT_EQ(dn.isValid(), c.valid);
        // The original text is kept even for invalid names, while their class and parent come back
        // empty.
        EXPECT_EQ(dn.getString(), c.text);
        EXPECT_EQ(std::string(dn.getClassName()), c.cls);
        EXPECT_EQ(dn.getParent().getString(), c.parent);
        // The instance is still reported for invalid text, as each row of the table sets out, e.g.
        // 2 for "A-1/B-2x".
        EXPECT_EQ(dn.getInstanceId(), c.instance);
        EXPECT_EQ(DistName::make(c.text).has_value(), c.valid);
        // An invalid name never reports an ancestor.
        EXPECT_FALSE(dn.getFirstAncestor(ClassName("A")).has_value() && !c.valid);
    }
    const std::string deep = [] {
        std::string s = "A-1";
        for (int i = 0; i < 70; ++i)
            s += "/A-1";
        return s;
    }();
    // A name 71 steps deep is rejected, as is a single step whose class has 2000 characters.
    EXPECT_FALSE(DistName(deep).isValid());
    EXPECT_FALSE(DistName(std::string(2000, 'A') + "-1").isValid());
}

TEST(DistName, EqualNamesShareOneRecordAndAncestorsAreFound)
{
    DistName a("RAT-1/BBTOP_M-2/MCTRL-3/CELL_M-4/CHANNEL_M-5");
    DistName b(std::string("RAT-1/BBTOP_M-2/MCTRL-3/CELL_M-4/CHANNEL_M-") + "5");
    EXPECT_EQ(a, b);
    // Equal texts made apart, even from a string built at run time, share one interned record, so
    // the pointers match.
    EXPECT_EQ(a.data().get(), b.data().get());
    EXPECT_EQ(a.getParent().getParent(), DistName("RAT-1/BBTOP_M-2/MCTRL-3"));
    EXPECT_EQ(*a.getFirstAncestor(MoBaseT<mave::BBTOP_M>::className), DistName("RAT-1/BBTOP_M-2"));
    // The search for an ancestor starts at the parent, so a name's own class is not found.
    EXPECT_FALSE(a.getFirstAncestor(MoBaseT<mave::CHANNEL_M>::className));   // not itself
    EXPECT_FALSE(a.getFirstAncestor(MoBaseT<mave::DCS>::className));
    EXPECT_TRUE(a.isAtOrBelow(DistName("RAT-1")));
    // Ancestry is by whole steps, not by text prefix: "RAT-10" is not below "RAT-1".
    EXPECT_FALSE(DistName("RAT-10/X-1").isAtOrBelow(DistName("RAT-1")));
    EXPECT_EQ(DistName().getString(), "");
    EXPECT_FALSE(DistName().isValid());
    // The empty name is its own parent, so walking up from it stops there.
    EXPECT_EQ(DistName().getParent(), DistName());
}

TEST(DistName, ThreadsMakingAndDroppingNamesShareOneRecordPerText)
{
    // Interned records are counted before the threads start; after all names are dropped the count
    // must be back to this value.
    const auto before = DistName::internedCount();
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Four threads create and drop names over the same 40 texts at once, so record lookup
            // and release race with each other.
            for (int i = 0; i < 3000; ++i) {
                const std::string text = "RAT-7/DCS-" + std::to_string(i % 40);
                DistName a(text);
                DistName b(text);
                // Every pair made from one text must compare equal and parse to the same parent
                // and instance.
                if (a != b || a.getParent() != DistName("RAT-7") || a.getInstanceId() != unsigned(i % 40))
                    ++mismatches;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(DistName::internedCount(), before);
}

TEST(DistName, OrdersByTextThenByKey)
{
    // Order is by text, not by number: "B-10" sorts before "B-9" because '1' is less than '9'.
    EXPECT_TRUE(DistName("A-1/B-10") < DistName("A-1/B-9"));
    EXPECT_TRUE(DistName("A-1") < DistName("A-1/B-1"));
    EXPECT_FALSE(DistName("A-1") < DistName("A-1"));
    EXPECT_TRUE(DistName() < DistName("A-1"));
    // Two records of one text (as another model would make them) order by their keys.
    auto one = std::make_shared<mave::detail::DistNameData>();
    auto two = std::make_shared<mave::detail::DistNameData>();
    one->text = two->text = "Q-1";
    // With the texts equal, the keys decide: the record holding 1 in that byte sorts first, and
    // the two names compare unequal.
    one->key[15] = 2;
    two->key[15] = 1;
    const DistName first{std::shared_ptr<mave::detail::DistNameData const>(two)};
    const DistName second{std::shared_ptr<mave::detail::DistNameData const>(one)};
    EXPECT_TRUE(first < second);
    EXPECT_FALSE(second < first);
    EXPECT_NE(first, second);
    // Not-cached texts and parents are rebuilt from the record.
    auto slow = std::make_shared<mave::detail::DistNameData>();
    const DistName original("P-1/Q-2");
    auto const& real = *original.data();
    slow->text = real.text;
    slow->parent = real.parent;
    slow->valid = true;
    // These flags make the name rebuild its text and parent from the record's fields instead of
    // using cached values.
    slow->textNotCached = slow->parentNotCached = true;
    const DistName rebuilt{std::shared_ptr<mave::detail::DistNameData const>(slow)};
    EXPECT_EQ(rebuilt.getString(), "P-1/Q-2");
    EXPECT_EQ(rebuilt.getParent(), DistName("P-1"));
    // A record that holds no parent of its own still finds its ancestors.
    auto orphan = std::make_shared<mave::detail::DistNameData>();
    orphan->text = real.text;
    orphan->valid = true;
    orphan->parentNotCached = true;
    const DistName uncached{std::shared_ptr<mave::detail::DistNameData const>(orphan)};
    EXPECT_TRUE(uncached.isAtOrBelow(DistName("P-1")));
    EXPECT_FALSE(uncached.isAtOrBelow(DistName("Q-2")));
}

// Model log lines, as syslog receives them.
class ModelLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The syslog receiver is only usable in the sandbox, so each test of this fixture is
        // skipped elsewhere.
        if (!testkit::inSandbox())
            GTEST_SKIP() << "needs the sandbox";
        receiver = std::make_unique<testkit::SyslogReceiver>();
    }
    std::vector<testkit::LogRecord> records(size_t atLeast)
    {
        // Waits until at least `atLeast` lines have arrived.
        testkit::eventually([&] { return receiver->records().size() >= atLeast; });
        // A predicate that never holds makes this a plain 50 ms wait, so that extra lines still on
        // their way are counted and the callers' exact size checks can fail.
        testkit::eventually([] { return false; }, std::chrono::milliseconds(50));
        return receiver->records();
    }
    std::unique_ptr<testkit::SyslogReceiver> receiver;
};

TEST_F(ModelLog, ValidateLogsAClassMismatchOnlyForOwnNames)
{
    DistName activation("RAT-1/TESSEL-1/ACTIVATION_REQ-3");
    {
        // Built as a parent name the MO is not named and logs nothing, although its class differs
        // from the name's.
        MoBaseT<mave::RESULT> asParent(activation, true);   // a parent name: nothing
        EXPECT_FALSE(asParent.named);
    }
    MoBaseT<mave::RESULT> result(activation, false);
    EXPECT_TRUE(result.named);
    EXPECT_EQ(result.getDistName(), activation);
    MoBaseT<mave::RESULT> matching(DistName("RAT-1/RESULT-1"), mave::RESULT{});
    auto logged = records(1);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].priority, LOG_ERR);
    EXPECT_EQ(logged[0].text,
              "Mave/mave/storage/MoBase#185 MoBase constructed from dn: RAT-1/TESSEL-1/ACTIVATION_REQ-3 and data of type: RESULT");
}

TEST_F(ModelLog, UnnamedMosLogEveryTimeTheyAreAskedForTheirName)
{
    DistName request("RAT-1/TESSEL-1/ACTIVATION_REQ-3");
    auto unique = MoBaseT<mave::RESULT>::newUniqueObject(request);
    EXPECT_FALSE(unique->named);
    EXPECT_EQ(unique->getDistName(), request);
    EXPECT_EQ(unique->getDistName(), request);
    // Without a name, getDistName returns the empty DistName.
    auto orphan = MoBaseT<mave::RESULT>::newUniqueObject(boost::none);
    EXPECT_FALSE(orphan->distName);
    EXPECT_EQ(orphan->getDistName(), DistName());
    auto logged = records(3);
    ASSERT_EQ(logged.size(), 3u);
    for (auto const& r : logged)
        EXPECT_EQ(r.text, "Mave/mave/storage/MoBase#47  Unnamed MoBase asked for its name");
}

TEST(MoBaseT, ClonesKeepOrChangeTheName)
{
    mave::TESSEL data;
    data.mode = 2;
    data.targetDNs = {"a"};
    auto named = boost::make_shared<MoBaseT<mave::TESSEL>>(DistName("RAT-1/TESSEL-1"), data);
    // The clone is a separate object with its own copy of the data: changing its mode leaves the
    // original's mode at 2.
    auto clone = boost::static_pointer_cast<MoBaseT<mave::TESSEL>>(named->clone());
    EXPECT_NE(clone.get(), named.get());
    EXPECT_TRUE(clone->named);
    EXPECT_EQ(*clone->distName, *named->distName);
    EXPECT_EQ(clone->data, data);
    clone->data.mode = 1;
    EXPECT_EQ(named->data.mode, 2);

    // cloneAs gives a named copy under the new name, with the same data.
    auto moved = named->cloneAs(DistName("RAT-2/TESSEL-1"));
    ASSERT_TRUE(moved);
    EXPECT_TRUE(moved->named);
    EXPECT_EQ(*moved->distName, DistName("RAT-2/TESSEL-1"));
    EXPECT_EQ(boost::static_pointer_cast<MoBaseT<mave::TESSEL> const>(moved)->data, data);

    auto unique = MoBaseT<mave::TESSEL>::newUniqueObject(DistName("RAT-1"));
    // An unnamed unique object cannot be cloned under a name; its plain clone stays unnamed but
    // keeps the class.
    EXPECT_FALSE(unique->cloneAs(DistName("RAT-1/TESSEL-2")));
    EXPECT_FALSE(unique->clone()->named);
    EXPECT_EQ(unique->getClassName(), MoBaseT<mave::TESSEL>::className);
}

TEST(Filter, HoldsThreeSetsOfClasses)
{
    mave::Filter filter;
    filter.interest = {MoBaseT<mave::RAT>::className, ClassName("RAT"), MoBaseT<mave::DCS>::className};
    // interest is a set of names, so the constant for RAT and ClassName("RAT") count once, leaving
    // 2.
    EXPECT_EQ(filter.interest.size(), 2u);
    EXPECT_TRUE(filter.unpublished.empty());
    EXPECT_TRUE(filter.ignored.empty());
}

// One model log line written in a child process with MAVE_LOGS_ON_STDERR set to `value`
// (unset for null); the child then changes the variable and writes a second line.
std::string childStderr(char const* value, std::function<void()> const& write)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return "pipe failed";
    // The line is written in a child so that the environment change and whatever the logger reads
    // once stay in that process.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 2);
        ::close(pipeFds[0]);
        if (value)
            ::setenv("MAVE_LOGS_ON_STDERR", value, 1);
        else
            ::unsetenv("MAVE_LOGS_ON_STDERR");
        write();
        ::setenv("MAVE_LOGS_ON_STDERR", value && std::string(value) == "1" ? "0" : "1", 1);
        mave::detail::LoggerStream(EUlmoSysLogSeverityLevel_Info, "Mave", "x/y.h", 1, "").stream() << "second";
        std::cerr.flush();
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    // Reads until end of file, i.e. until the child has exited and the pipe is closed.
    while ((n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0)
        out.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

TEST(LoggerStream, StandardErrorOnlyForTheValueOneReadOnce)
{
    auto line = [] {
        mave::detail::LoggerStream(EUlmoSysLogSeverityLevel_Error, "Mave", "a/b/Thing.h", 47, "").stream() << "text";
    };
    const std::vector<std::pair<char const*, std::string>> cases = {
        {"1", "Mave/Thing.h#47  text\nMave/y.h#1   second\n"},
        {"true", ""},
        {"01", ""},
        {"", ""},
        {nullptr, ""},
    };
    for (auto const& c : cases)
        EXPECT_EQ(childStderr(c.first, line), c.second) << (c.first ? c.first : "(unset)");
}

TEST(LoggerStream, HeaderFieldsAndTheCutAt512)
{
    struct Case {
        unsigned line;
        std::string extra;
        std::string message;
        std::string expected;
    };
    const std::string longText(600, 'x');
    // The line number is padded to width 3 and followed by a space ("#47  ", "#185 ", "#7   "); a
    // longer number such as 123456 just takes one space; extra text shows as "[E] ".
    const std::vector<Case> cases = {
        {47, "", "m", "C/f.h#47  m"},
        {185, "", "m", "C/f.h#185 m"},
        {7, "E", "m", "C/f.h#7   [E] m"},
        {123456, "", "m", "C/f.h#123456 m"},
        {5, "", longText, ("C/f.h#5   " + longText).substr(0, 512)},
    };
    for (auto const& c : cases) {
        const std::string out = childStderr("1", [&] {
            mave::detail::LoggerStream(EUlmoSysLogSeverityLevel_Info, "C", "dir/f.h", c.line, c.extra).stream()
                << c.message;
        });
        EXPECT_EQ(out.substr(0, out.find('\n')), c.expected);
    }
    // A model header is named from the headers' root, any other file by its last step.
    const std::vector<std::pair<char const*, char const*>> files = {
        {"a/b/c.h", "c.h"},
        {"c.h", "c.h"},
        {"/src/platform/mave/src/Model.cpp", "Model.cpp"},
        {"platform/mave/include/mave/storage/MoBase", "mave/storage/MoBase"},
        {"/opt/sdk/include/mave/ClassName", "mave/ClassName"},
        {"/opt/include/mavex/y.h", "y.h"},
    };
    for (auto const& f : files)
        EXPECT_STREQ(mave::detail::LoggerStream::baseFilename(f.first), f.second) << f.first;
}

TEST_F(ModelLog, TheCutLineReachesThePlatformLogToo)
{
    {
        // The block ends this object's life before records are awaited, and the 600-character text
        // must reach syslog at LOG_WARNING cut to 512 characters.
        mave::detail::LoggerStream line(EUlmoSysLogSeverityLevel_Warning, "C", "f.h", 5, "");
        line.stream() << std::string(600, 'y');
    }
    auto logged = records(1);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].priority, LOG_WARNING);
    EXPECT_EQ(logged[0].text.size(), 512u);
}

} // namespace
