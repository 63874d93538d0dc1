// The reading of the trigger daemon's packets and of injected trigger events, with no
// socket or configurator.
#include "pellard/TriggerEvent.h"

#include <gtest/gtest.h>

using namespace pellard::triggerevent;

namespace {

TEST(TriggerEventTexts, TheThirdTokenNamesTheTriggerAndTheSixthIsItsState)
{
    const struct {
        const char* text;
        const char* id;
        bool on;
    } cases[] = {
        {"[EVENT] triggerId: t1 , state: 1", "t1", true},
        {"[STATE] triggerId: t2 , state: 0", "t2", false},
        {"[EVENT triggerId: 7 , state: 1", "7", true}, // as a command injects it
        {"[EVENT]\ttriggerId:\nt3  ,\r\nstate: 5", "t3", true},
        {"[EVENT] triggerId: t1 , state: -1 and more", "t1", true},
        {"[EVENT] triggerId: t1 , state: x", "t1", false},
        {"[EVENT] triggerId: t1 , state: 0x1", "t1", false}, // decimal only
    };
    for (const auto& c : cases) {
        const auto state = decode(c.text);
        ASSERT_TRUE(state.has_value()) << c.text;
        EXPECT_EQ(c.id, state->id) << c.text;
        EXPECT_EQ(c.on, state->on) << c.text;
    }
}

TEST(TriggerEventTexts, FewerThanSixTokensCarryNoState)
{
    for (const char* text : {"", "   ", "[EVENT] triggerId: t1 , state:", "[EVENT] triggerId:  , state: 0"})
        EXPECT_FALSE(decode(text).has_value()) << "[" << text << "]";
}

} // namespace
