#pragma once

#include <chrono>
#include <functional>

namespace testkit {

using namespace std::chrono_literals;

// Polls `condition` until it holds or `timeout` passes; tests wait for what they expect
// instead of sleeping a fixed time.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
                std::chrono::milliseconds step = std::chrono::milliseconds(5));

} // namespace testkit
