#pragma once

#include "testkit/Process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testkit {

// Runs `ip ARGS...`; a failure (non-zero exit) fails the calling test with ip's stderr.
// Returns ip's standard output.
std::string ip(const std::vector<std::string>& args);

// Runs `ip -j ARGS...` and returns the parsed JSON (an empty array when ip prints
// nothing). Kernel state read back from the kernel, independently of the code under test.
nlohmann::json ipJson(const std::vector<std::string>& args);

// The entries of `list` whose every member named in `match` has that value, e.g.
// select(ipJson({"-d", "route", "show", "table", "all"}), {{"dst", "10.0.0.0/8"}}).
std::vector<nlohmann::json> select(const nlohmann::json& list, const nlohmann::json& match);

// Every route of the family (AF_INET or AF_INET6) in every table, with their types:
// `ip -j -4|-6 -d route show table all`.
nlohmann::json routes(int family);
// Every policy rule of the family: `ip -j -4|-6 rule show`.
nlohmann::json rules(int family);

// Every member of `expected` holds in `entry`; a null member must be absent.
::testing::AssertionResult matches(const nlohmann::json& entry, const nlohmann::json& expected);

} // namespace testkit
