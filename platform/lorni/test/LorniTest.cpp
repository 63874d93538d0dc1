/*
 * Checks that describe decodes both records and dumps their bytes in host order, that each nubo_
 * call leaves one trace line with its result, that results injected through LORNI_RESULTS or
 * injectResult apply per function or per call and are marked, and that LORNI_TRACE gets the same
 * lines with newlines.
 */
#include "lorni/Lorni.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

// Each test case runs in its own process (one CTest test per case), so the environment
// read at the first call is the one the case sets.

TEST(LorniRecords, MplsEntryIsDecodedAndLaidOutInHostOrder)
{
    mpls_4_ppp_t record{};
    record.id = 16;
    record.ipcp = 1;
    // 0x1803 << 12 is 0x1803000; with TTL 255 in the low byte the entry is 0x018030ff.
    record.labelEntry = lorni::makeLabelEntry(0x1803, 0, false, 255);
    const uint32_t entry = record.labelEntry; // packed: no reference to the member
    EXPECT_EQ(0x018030ffu, entry);
    // Little-endian host: the 32-bit entry's bytes run least significant first.
    EXPECT_EQ("{id=16 ipcp=1 label=0x01803 tc=0 s=0 ttl=255} bytes=10 01 ff 30 80 01", lorni::describe(record));

    // All fields at their maximum check that no field's mask spills into its neighbour.
    const uint32_t full = lorni::makeLabelEntry(0xFFFFF, 7, true, 1);
    EXPECT_EQ(0xFFFFFu, lorni::labelOf(full));
    EXPECT_EQ(7u, lorni::trafficClassOf(full));
    EXPECT_TRUE(lorni::bottomOf(full));
    EXPECT_EQ(1u, lorni::ttlOf(full));
}

TEST(LorniRecords, HeaderCompressionRecordShowsEveryField)
{
    hdrcomp_params_t record{};
    record.id = 44;
    record.enable = 1;
    record.max_period = 0x0102;
    record.max_time = 5;
    // Set only to show that describe dumps the whole record: 0xee appears at byte 5 but in no
    // named field.
    record.reserved = 0xEE;
    record.max_header = 168;
    record.tcp_space = 15;
    record.non_tcp_space = 0x1234;
    // max_period 0x0102 prints as 258 and as bytes "02 01", least significant first.
    EXPECT_EQ("{id=44 enable=1 max_period=258 max_time=5 max_header=168 tcp_space=15 non_tcp_space=4660} "
              "bytes=2c 01 02 01 05 ee a8 00 0f 00 34 12",
              lorni::describe(record));
}

TEST(LorniCalls, EveryCallIsRecordedWithItsResult)
{
    lorni::clearRecordedCalls();
    mpls_4_ppp_t record{};
    record.id = 17;
    // 0x85011 << 12 | 255 is 0x850110ff, which shows up as bytes "ff 10 01 85".
    record.labelEntry = lorni::makeLabelEntry(0x85011, 0, false, 255);
    EXPECT_EQ(0, nubo_ppp_enablePppUplane());
    EXPECT_EQ(0, nubo_mpls_setMpls4Ppp(record));
    EXPECT_EQ(0, nubo_mpls_enableIpcpEncapsulation(1, 17));
    EXPECT_EQ(0, nubo_mpls_deleteMpls4Ppp(3));
    EXPECT_EQ(0, nubo_mpls_deleteMpls4PppBundle(17));
    const std::vector<std::string> expected = {
        "nubo_ppp_enablePppUplane () -> 0",
        "nubo_mpls_setMpls4Ppp {id=17 ipcp=0 label=0x85011 tc=0 s=0 ttl=255} bytes=11 00 ff 10 01 85 -> 0",
        "nubo_mpls_enableIpcpEncapsulation enable=1 id=17 -> 0",
        "nubo_mpls_deleteMpls4Ppp link=3 -> 0",
        "nubo_mpls_deleteMpls4PppBundle id=17 -> 0",
    };
    EXPECT_EQ(expected, lorni::recordedCalls());
}

TEST(LorniCalls, InjectedResultsApplyPerFunctionOrPerCallAndAreMarked)
{
    // Set before the first call, since the environment is read only once; "bad" has no '=' and
    // "x=y" has no number, so both are skipped.
    ASSERT_EQ(0, setenv("LORNI_RESULTS", "nubo_mpls_deleteMpls4Ppp=1,nubo_mpls_deleteMpls4PppBundle#2=-5,bad,x=y", 1));
    EXPECT_EQ(1, nubo_mpls_deleteMpls4Ppp(1));
    EXPECT_EQ(1, nubo_mpls_deleteMpls4Ppp(2));
    EXPECT_EQ(0, nubo_mpls_deleteMpls4PppBundle(16));
    EXPECT_EQ(-5, nubo_mpls_deleteMpls4PppBundle(16));
    EXPECT_EQ(0, nubo_mpls_deleteMpls4PppBundle(16));
    // No call number means every call of that function returns 3.
    lorni::injectResult("nubo_ppp_enablePppUplane", 3);
    EXPECT_EQ(3, nubo_ppp_enablePppUplane());
    const std::vector<std::string> expected = {
        "nubo_mpls_deleteMpls4Ppp link=1 -> 1 (injected)",
        "nubo_mpls_deleteMpls4Ppp link=2 -> 1 (injected)",
        "nubo_mpls_deleteMpls4PppBundle id=16 -> 0",
        "nubo_mpls_deleteMpls4PppBundle id=16 -> -5 (injected)",
        "nubo_mpls_deleteMpls4PppBundle id=16 -> 0",
        "nubo_ppp_enablePppUplane () -> 3 (injected)",
    };
    EXPECT_EQ(expected, lorni::recordedCalls());
}

TEST(LorniCalls, TraceFileGetsOneLinePerCall)
{
    char dir[] = "/tmp/lorni-test-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string path = std::string(dir) + "/trace";
    // Set before the first call in the process, since the trace file is opened only once.
    ASSERT_EQ(0, setenv("LORNI_TRACE", path.c_str(), 1));
    hdrcomp_params_t record{};
    record.id = 3;
    EXPECT_EQ(0, nubo_set_iphdr_compression(19, record));
    EXPECT_EQ(0, nubo_mpls_enableIpcpEncapsulation(0, 19));
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // The file gets a newline after each line; the in-memory lines have none.
    EXPECT_EQ("nubo_set_iphdr_compression id=19 {id=3 enable=0 max_period=0 max_time=0 max_header=0 tcp_space=0 "
              "non_tcp_space=0} bytes=03 00 00 00 00 00 00 00 00 00 00 00 -> 0\n"
              "nubo_mpls_enableIpcpEncapsulation enable=0 id=19 -> 0\n",
              text.str());
    ::unlink(path.c_str());
    ::rmdir(dir);
}
