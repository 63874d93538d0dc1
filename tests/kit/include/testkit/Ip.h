#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testkit {

// Path of iproute2's `ip`.
const std::string& ipPath();

// Runs `ip ARGS...`; a failure (non-zero exit) fails the calling test with ip's stderr.
// Returns ip's standard output.
std::string ip(const std::vector<std::string>& args);

// Runs `ip -j ARGS...` and returns the parsed JSON (an empty array when ip prints
// nothing). Kernel state read back from the kernel, independently of the code under test.
nlohmann::json ipJson(const std::vector<std::string>& args);

// The entries of `list` whose every member named in `match` has that value, e.g.
// select(ipJson({"-d", "route", "show", "table", "all"}), {{"dst", "10.0.0.0/8"}}).
std::vector<nlohmann::json> select(const nlohmann::json& list, const nlohmann::json& match);

} // namespace testkit
