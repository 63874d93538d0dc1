#pragma once

// The VM-layout calculator played on a model peer: each CALCULATE_VM_LAYOUT_TASK that the
// component publishes is answered once, by a RESULT-1 written below the task with the
// status chosen for it.

#include "modelpeer/ModelPeer.h"

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace modelpeer {

class LayoutCalculator {
public:
    explicit LayoutCalculator(ModelPeer& peer, unsigned status = 0) : status(status), peer_(peer) {}

    // The status of the answers sent from now on.
    unsigned status;

    // Answers what the component publishes, for `timeout` or until `done` holds.
    void serve(std::chrono::milliseconds timeout, std::function<bool()> const& done = nullptr);
    // Serves until `count` tasks have been answered in all; false when time ran out.
    bool answer(std::size_t count, std::chrono::milliseconds timeout = 10s);

    // The tasks answered, in the order they were answered.
    std::vector<std::string> const& answered() const { return answered_; }
    // Every task seen, answered or not.
    std::vector<std::string> const& tasks() const { return tasks_; }

private:
    void take();

    ModelPeer& peer_;
    std::size_t seen_ = 0;
    std::set<std::string> known_;
    std::vector<std::string> tasks_;
    std::vector<std::string> answered_;
};

} // namespace modelpeer
