#pragma once

#include <gtest/gtest.h>

namespace testkit {

// True inside tests/kit/nsrun's private namespaces, where fixed paths, /dev/log and
// routing tables belong to this test alone.
bool inSandbox();

} // namespace testkit

// Tests that bind fixed paths, start daemons or touch routing tables skip themselves
// when they cannot have a sandbox (not root, no namespaces).
#define TESTKIT_REQUIRE_SANDBOX()                                                            \
    do {                                                                                     \
        if (!::testkit::inSandbox())                                                         \
            GTEST_SKIP() << "needs root and namespaces: run through tests/kit/nsrun (ctest)"; \
    } while (0)
