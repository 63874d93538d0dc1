/*
 * Runs the unset, empty and set cases in turn against nubo_getL2SwitchInterfaceName and leaves the
 * variable unset afterwards.
 */
#include "transport/Transport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

TEST(L2SwitchInterface, SettingOrDefault)
{
    struct Case {
        const char* value; // nullptr: unset
        const char* expected;
    } cases[] = {
        {nullptr, "l2sw0"},
        {"", "l2sw0"},
        {"sw1", "sw1"},
    };
    for (const auto& c : cases) {
        if (c.value == nullptr)
            unsetenv("KELM_L2SWITCH_INTERFACE");
        else
            setenv("KELM_L2SWITCH_INTERFACE", c.value, 1);
        // The streamed value labels which case failed; an unset one prints as (unset).
        EXPECT_EQ(c.expected, nubo_getL2SwitchInterfaceName()) << (c.value ? c.value : "(unset)");
    }
    unsetenv("KELM_L2SWITCH_INTERFACE");
}
