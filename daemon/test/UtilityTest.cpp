/*
 * Tests the daemon's small helpers: reading a leading int with 0 for anything unreadable or
 * outside int, recognising the unspecified IPv6 address, formatting backtrace frames, running
 * shell commands, and the scoped mutex guard SingletonSupport. Table-driven cases print the
 * failing input alongside each mismatch.
 */
#include "daemon/SingletonSupport.h"
#include "daemon/Utility.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using common::utility::formatBacktraceLine;
using common::utility::isIpv6Unspecified;
using common::utility::stringToInt;

// No hex: "0x10" reads only its leading 0. Overflow in either direction gives 0, not a clamped
// value.
TEST(StringToInt, ReadsTheLeadingNumberOrGivesZero)
{
    const struct {
        const char* text;
        int value;
    } cases[] = {
        {"42", 42},       {" 42", 42},          {"42abc", 42},         {"-7", -7},
        {"+5", 5},        {"abc", 0},           {"", 0},               {"-", 0},
        {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}, {"2147483648", 0},
        {"-2147483649", 0}, {"99999999999999999999999", 0}, {"0x10", 0}, {"\t\n 8", 8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value, stringToInt(c.text)) << '"' << c.text << '"';
}

// The text is compared as it stands, without normalising: "0::0" names the same address but is
// refused, as is a trailing space.
TEST(IsIpv6Unspecified, OnlyTheTwoSpellings)
{
    EXPECT_TRUE(isIpv6Unspecified("::"));
    EXPECT_TRUE(isIpv6Unspecified("0:0:0:0:0:0:0:0"));
    for (const char* other : {"0::0", "::1", "", "0.0.0.0", ":: "})
        EXPECT_FALSE(isIpv6Unspecified(other)) << other;
}

// The usual frame shape is module(symbol+offset) [address]. The symbol is demangled, a plain C
// name gains "()", and an empty symbol gives just "()". Any other shape is logged unchanged after
// the frame number.
TEST(BacktraceLine, ParsesModuleFunctionAndOffset)
{
    const struct {
        const char* line;
        const char* logged;
    } cases[] = {
        {"./pellard(_ZN9Namespace5Klass6methodEi+0x1c) [0x5555]",
         "Backtrace #3 : Namespace::Klass::method(int)+0x1c in ./pellard (_ZN9Namespace5Klass6methodEi+0x1c)"},
        {"/lib/x86_64-linux-gnu/libc.so.6(main+0x10) [0x7f00]",
         "Backtrace #3 : main()+0x10 in /lib/x86_64-linux-gnu/libc.so.6 (main+0x10)"},
        {"/lib/x86_64-linux-gnu/libc.so.6(+0x3c050) [0x7f00]",
         "Backtrace #3 : ()+0x3c050 in /lib/x86_64-linux-gnu/libc.so.6 (+0x3c050)"},
        // A stripped frame without "(": logged whole.
        {"[0x7f0000001234]", "Backtrace #3 : [0x7f0000001234]"},
        // "+" before "(": not the usual shape.
        {"a+b(c) [0x1]", "Backtrace #3 : a+b(c) [0x1]"},
        // No ")" after the "+".
        {"mod(fn+0x10", "Backtrace #3 : mod(fn+0x10"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.logged, formatBacktraceLine(3, c.line)) << c.line;
}

TEST(RunCommand, CollectsOutputAndReportsPopenOnly)
{
    std::string out = "x";
    // Output is appended to what the string already holds, hence the leading "x".
    EXPECT_EQ(0, common::utility::runCommandWithOutput("printf 'a\\nb'", out).value());
    EXPECT_EQ("xa\nb", out);
    // The command's own failure is not examined.
    EXPECT_EQ(0, common::utility::runCommand("exit 3").value());
}

TEST(SingletonSupport, HoldsTheMutexForItsLifetime)
{
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<bool> entered{false};
    std::thread other;
    {
        // The guard locks in its constructor and unlocks in its destructor, so the thread blocks
        // until this scope ends.
        SingletonSupport guard(&mutex);
        other = std::thread([&] {
            SingletonSupport inner(&mutex);
            entered = true;
        });
        // 50 ms gives the thread time to reach the lock. The flag staying false while the guard is
        // held is the evidence.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(entered.load());
    }
    other.join();
    EXPECT_TRUE(entered.load());
    SingletonSupport none(nullptr); // a null mutex is allowed
    // return_pointer_void hands back the pointer it was given.
    EXPECT_EQ(&mutex, SingletonSupport::return_pointer_void(&mutex));
}
