/*
 * Polls the condition until it holds or the deadline passes, sleeping a fixed step between tries.
 */
#include "testkit/Eventually.h"

#include <thread>

namespace testkit {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        // The deadline is checked only after the condition, so a zero timeout still tries the
        // condition once.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
}

} // namespace testkit
