#pragma once

// The calculator components of a timings calculation, played on a model peer. Every task
// MO that the component publishes is answered by one result MO written below the task,
// one rule per task class:
//
//   CALCULATE_TIMING_GROUPS_TASK                      -> CALCULATE_TIMING_GROUPS_RESULT
//                                                        (and the TIMING_GROUPs it made)
//   CALCULATE_AXC_DELAY_TASK, referencePoint true     -> CALCULATE_TIMING_REFERENCE_POINT_RESULT
//   CALCULATE_AXC_DELAY_TASK, otherwise               -> TIMINGS_CALC_RESULT
//   CALCULATE_TIMING_OFFSETS_TASK                     -> CALCULATE_TIMING_OFFSETS_RESULT
//
// What the answers say is scripted per channel (statuses, reasons, reference values) and
// per timing group (offsets); how they are delivered can misbehave on demand, per role.
// One message the peer sends is one commit on the component and one delivery to it.

#include "modelpeer/ModelPeer.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace modelpeer {

class Calculators {
public:
    enum class Role { TimingGroups, ReferencePoint, AxcDelay, Offsets };

    // The script of one channel; channels without one get these defaults.
    struct Channel {
        unsigned groupStatus = 0;        // its entry in the timing-groups result
        std::string groupReason;
        unsigned referenceStatus = 0;    // its reference-point entry
        std::optional<int> ulReference = 100;
        std::optional<int> dlReference = 60;
        unsigned axcStatus = 0;          // the AxC result's status is the largest of its channels'
        std::string axcReason;
        std::vector<unsigned> states;
        bool recalculate = false;        // listed in the AxC result's recalculation channels
    };
    // The offsets result of one timing group.
    struct Offsets {
        unsigned status = 0;
        std::string reason;
        std::vector<std::string> channels;
    };

    // How the answers to the tasks of one component commit go out.
    enum class Delivery {
        PerTask,    // one message per task, in the tasks' order
        Together,   // all in one message
        Reversed,   // one message per task, the last task first
    };
    enum class Fault {
        None,
        Silent,                  // no answer at all
        Duplicate,               // each answer again, under a second name, in a later message
        DuplicateInOneMessage,   // two results under the task in one message
        Foreign,                 // first a result below no task, taken away after the answer
        Update,                  // the answer sent as an update, then updated once more
        EmptyEntries,            // no entries, no channels
        UnknownStatus,           // every status 7
        MalformedChannels,       // channel texts that are not channel names, among the real ones
    };
    struct Behaviour {
        Fault fault = Fault::None;
        Delivery delivery = Delivery::PerTask;
        std::chrono::milliseconds delay{0};
    };

    explicit Calculators(ModelPeer& peer) : peer_(peer) {}

    std::map<std::string, Channel> channels;
    std::map<std::string, Offsets> offsets;
    std::map<Role, Behaviour> behaviour;
    // MOs written with each timing-groups answer, in the same message (the TIMING_GROUPs
    // the calculator made); none by default.
    std::function<Json(Json const& task)> timingGroups;

    // Answers what the component publishes, for `timeout` or until `done` holds.
    void serve(std::chrono::milliseconds timeout, std::function<bool()> const& done = nullptr);
    // Serves until a CALCULATE_TIMINGS_RESULT below `request` is known; it, or none.
    std::optional<Json> resultOf(std::string const& request, std::chrono::milliseconds timeout = 10s);

    // Every task seen, in the order the component published them.
    std::vector<Json> const& tasks(Role role) const { return tasks_[static_cast<int>(role)]; }
    // Messages sent so far as answers.
    std::size_t sent() const { return sent_; }
    // Answers scheduled but not sent yet (delayed).
    std::size_t pending() const { return queue_.size(); }

    // Texts a calculator may wrongly put where channel names belong.
    static std::vector<std::string> malformedChannels();

private:
    using Clock = std::chrono::steady_clock;
    struct Outgoing {
        Clock::time_point due;
        Json created = Json::array();
        Json updated = Json::array();
        Json deleted = Json::array();
    };

    void take(Json const& update);
    void answer(Role role, std::vector<Json> const& tasks);
    // The messages that answer one task as the behaviour says.
    std::vector<Outgoing> answerOne(Role role, Json const& task, Behaviour const& how);
    Json resultData(Role role, Json const& task, Fault fault) const;
    Channel const& script(std::string const& channel) const;
    void sendDue();

    ModelPeer& peer_;
    std::size_t seen_ = 0;
    std::vector<Json> tasks_[4];
    std::deque<Outgoing> queue_;
    std::size_t sent_ = 0;
    unsigned foreign_ = 0;
};

} // namespace modelpeer
