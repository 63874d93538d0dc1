/*
 * Plays the timings calculators for a component reached through a ModelPeer. serve takes each
 * update the peer recorded since the last pass, and take picks out the created task MOs by class,
 * groups them by role and hands them to answer. answer builds result messages through answerOne
 * and resultData, shaped by the role's Behaviour (fault, delivery order, delay), and queues them
 * by due time. sendDue passes each due message to the peer as an update notification. Per-channel
 * scripts come from channels and per-group offsets from offsets; keys that are not present use
 * defaults.
 */
#include "modelpeer/Calculators.h"

#include <algorithm>

namespace modelpeer {

namespace {

// Maps a role to the class name of its result MO; the empty string is reached only for a value
// outside the four enumerators.
char const* resultClass(Calculators::Role role)
{
    switch (role) {
    case Calculators::Role::TimingGroups:
        return "CALCULATE_TIMING_GROUPS_RESULT";
    case Calculators::Role::ReferencePoint:
        return "CALCULATE_TIMING_REFERENCE_POINT_RESULT";
    case Calculators::Role::AxcDelay:
        return "TIMINGS_CALC_RESULT";
    case Calculators::Role::Offsets:
        return "CALCULATE_TIMING_OFFSETS_RESULT";
    }
    return "";
}

// Picks the calculator from the task's class. An AxC delay task whose data.referencePoint is the
// boolean true goes to the reference-point calculator; a missing, false or non-boolean value goes
// to the AxC delay one. Any other class gives nullopt and take ignores the MO.
std::optional<Calculators::Role> roleOf(Json const& mo)
{
    const std::string cls = mo.value("class", "");
    if (cls == "CALCULATE_TIMING_GROUPS_TASK")
        return Calculators::Role::TimingGroups;
    if (cls == "CALCULATE_TIMING_OFFSETS_TASK")
        return Calculators::Role::Offsets;
    if (cls == "CALCULATE_AXC_DELAY_TASK") {
        // A missing data member is replaced by an empty object, so the lookup falls back to a null
        // point.
        Json const point = mo.value("data", Json::object()).value("referencePoint", Json());
        return point.is_boolean() && point.get<bool>() ? Calculators::Role::ReferencePoint
                                                       : Calculators::Role::AxcDelay;
    }
    return std::nullopt;
}

// Collects the string elements of data[field]; a missing or non-array field gives an empty vector,
// and non-strings are skipped, so ["a", 3, "b"] yields {"a", "b"}.
std::vector<std::string> strings(Json const& data, char const* field)
{
    std::vector<std::string> values;
    auto it = data.find(field);
    if (it != data.end() && it->is_array())
        for (auto const& v : *it)
            if (v.is_string())
                values.push_back(v.get<std::string>());
    return values;
}

// An empty optional becomes JSON null, so an unset reference is written as null rather than left
// out.
Json optionalInt(std::optional<int> const& value)
{
    return value ? Json(*value) : Json(nullptr);
}

// Cuts off the last step: "A/B/C" gives "A/B", and a name without a slash gives an empty string.
std::string parentOf(std::string const& dn)
{
    const auto slash = dn.rfind('/');
    return slash == std::string::npos ? std::string() : dn.substr(0, slash);
}

} // namespace

// Fixed list of ill-formed channel names that resultData adds to a result under
// Fault::MalformedChannels; it is built anew on each call.
std::vector<std::string> Calculators::malformedChannels()
{
    return {"",
            "CHANNEL_M-",
            "MRBTS-1/RAT-1/MCTRL-2/BBTOP_M-1/CELL_M-1/CHANNEL_M-01",
            "MRBTS-1/RAT-1/MCTRL-2/BBTOP_M-1/CELL_M-1/CHANNEL_M-4294967296",
            "MRBTS-1/RAT-1/MCTRL-2/BBTOP_M-1/CELL_M-1/CHANNEL_M-1/",
            "/CHANNEL_M-1",
            "MRBTS-1//CHANNEL_M-1",
            "MRBTS-1/RAT-1/CHANNEL_M-1 ",
            "\"quoted\" \\ %s %n text",
            "\xc3\xbc/CHANNEL_M-1",
            std::string("\x01\x02/CHANNEL_M-1"),
            std::string(3000, 'A') + "/CHANNEL_M-1"};
}

// A channel with no script gets one shared default Channel, so the returned reference stays valid
// after the call either way.
Calculators::Channel const& Calculators::script(std::string const& channel) const
{
    static const Channel defaults;
    auto it = channels.find(channel);
    return it == channels.end() ? defaults : it->second;
}

// Each pass takes the new updates, sends what is due, then returns if done holds, the deadline has
// passed or the peer is disconnected. Otherwise it pumps until a new update arrives or the next
// queued answer falls due, whichever comes first. The wait is at least 1 ms, so a due time already
// reached does not spin with a zero wait. Example: deadline in 500 ms, front message due in 30 ms:
// the wait is 30 ms.
void Calculators::serve(std::chrono::milliseconds timeout, std::function<bool()> const& done)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // seen_ persists across calls, so each recorded update is taken exactly once.
        for (; seen_ < peer_.updates().size(); ++seen_)
            take(peer_.updates()[seen_]);
        sendDue();
        if (done && done())
            return;
        const auto now = Clock::now();
        if (now >= deadline || !peer_.connected())
            return;
        auto until = deadline;
        if (!queue_.empty())
            until = std::min(until, queue_.front().due);
        const auto wait = std::max(std::chrono::milliseconds(1),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
        // The predicate ends the pump as soon as an update beyond seen_ is recorded, so new tasks
        // are answered without waiting out the interval.
        peer_.pump(wait, [&] { return peer_.updates().size() > seen_; });
    }
}

// Returns the first CALCULATE_TIMINGS_RESULT, in name order, that the peer knows below request;
// nullopt when the timeout or a disconnect comes first.
std::optional<Json> Calculators::resultOf(std::string const& request, std::chrono::milliseconds timeout)
{
    std::optional<Json> found;
    const std::string below = request + "/";
    serve(timeout, [&] {
        // Only the names below the request: the peer may know many other results.
        auto const& known = peer_.known();
        // known is ordered by name, so every name starting with request + "/" lies in one run from
        // lower_bound; the slash keeps "REQ-10/..." out when the request is "REQ-1".
        for (auto it = known.lower_bound(below); it != known.end() && it->first.compare(0, below.size(), below) == 0;
             ++it)
            if (it->second.value("class", "") == "CALCULATE_TIMINGS_RESULT") {
                found = it->second;
                return true;
            }
        return false;
    });
    return found;
}

// Only the created array is read. Each object MO with a dn and a task class is kept in tasks_ for
// reporting and grouped by role; updated and deleted MOs are ignored.
void Calculators::take(Json const& update)
{
    auto created = update.find("created");
    if (created == update.end() || !created->is_array())
        return;
    std::map<Role, std::vector<Json>> byRole;
    for (auto const& mo : *created) {
        if (!mo.is_object() || !mo.contains("dn"))
            continue;
        if (auto role = roleOf(mo)) {
            tasks_[static_cast<int>(*role)].push_back(mo);
            byRole[*role].push_back(mo);
        }
    }
    // Each role is answered once per update with all of its tasks, so Together and Reversed act on
    // tasks that arrived in the same message; std::map visits roles in enum order.
    for (auto const& entry : byRole)
        answer(entry.first, entry.second);
}

void Calculators::answer(Role role, std::vector<Json> const& tasks)
{
    // A role without configured behaviour uses a default Behaviour.
    const Behaviour how = behaviour.count(role) ? behaviour.at(role) : Behaviour();
    std::vector<std::vector<Outgoing>> perTask;
    for (auto const& task : tasks)
        perTask.push_back(answerOne(role, task, how));
    // Reversed flips the order of the tasks, not the order of messages within one task's answer.
    if (how.delivery == Delivery::Reversed)
        std::reverse(perTask.begin(), perTask.end());
    std::vector<Outgoing> messages;
    if (how.delivery == Delivery::Together) {
        // The n-th message of every task's answer goes out together.
        for (std::size_t n = 0;; ++n) {
            Outgoing together;
            bool any = false;
            for (auto const& answers : perTask) {
                if (n >= answers.size())
                    continue;
                any = true;
                for (auto const& item : answers[n].created)
                    together.created.push_back(item);
                for (auto const& item : answers[n].updated)
                    together.updated.push_back(item);
                for (auto const& item : answers[n].deleted)
                    together.deleted.push_back(item);
            }
            // Stops at the first n that no task's answer reaches.
            if (!any)
                break;
            messages.push_back(std::move(together));
        }
    } else {
        for (auto& answers : perTask)
            for (auto& message : answers)
                messages.push_back(std::move(message));
    }
    // Every message of this batch shares one due time: now plus the configured delay.
    const auto due = Clock::now() + how.delay;
    for (auto& message : messages) {
        message.due = due;
        // Kept in order of due time; equal times keep the order they were scheduled in.
        auto at = std::upper_bound(queue_.begin(), queue_.end(), due,
                                   [](Clock::time_point t, Outgoing const& o) { return t < o.due; });
        queue_.insert(at, std::move(message));
    }
}

// Builds the messages answering one task; Silent yields none. result(n) names the n-th result as
// the task's dn + "/" + result class + "-n", each carrying the same data. For a timing-groups task
// with a timingGroups callback, the MOs it returns (an array or a single object) go into the first
// answer message ahead of the result.
std::vector<Calculators::Outgoing> Calculators::answerOne(Role role, Json const& task, Behaviour const& how)
{
    std::vector<Outgoing> messages;
    if (how.fault == Fault::Silent)
        return messages;
    const std::string dn = task.value("dn", "");
    const std::string cls = resultClass(role);
    const Json data = resultData(role, task, how.fault);
    auto result = [&](int n) { return Json{{"dn", dn + "/" + cls + "-" + std::to_string(n)}, {"class", cls}, {"data", data}}; };

    Outgoing answer;
    if (role == Role::TimingGroups && timingGroups) {
        Json groups = timingGroups(task);
        if (groups.is_array())
            for (auto const& mo : groups)
                answer.created.push_back(mo);
        else if (groups.is_object())
            answer.created.push_back(groups);
    }
    switch (how.fault) {
    // Duplicate: result 1, with any group MOs, goes in one message; result 2 goes alone in a
    // second message.
    case Fault::Duplicate: {
        answer.created.push_back(result(1));
        messages.push_back(answer);
        Outgoing again;
        again.created.push_back(result(2));
        messages.push_back(again);
        break;
    }
    // Both results go in the same message.
    case Fault::DuplicateInOneMessage:
        answer.created.push_back(result(1));
        answer.created.push_back(result(2));
        messages.push_back(answer);
        break;
    // Foreign: first a result under the task's parent instead of the task, then the real result,
    // then a deletion of the foreign one. foreign_ counts up, so each foreign name differs.
    case Fault::Foreign: {
        const std::string foreign = parentOf(dn) + "/" + cls + "-" + std::to_string(900000 + ++foreign_);
        Outgoing first;
        first.created.push_back(Json{{"dn", foreign}, {"class", cls}, {"data", data}});
        messages.push_back(first);
        answer.created.push_back(result(1));
        messages.push_back(answer);
        Outgoing cleanup;
        cleanup.deleted.push_back(foreign);
        messages.push_back(cleanup);
        break;
    }
    // Update: everything that would be created is sent as updated instead, and result 1 is sent as
    // updated again in a message of its own.
    case Fault::Update: {
        for (auto const& mo : answer.created)
            answer.updated.push_back(mo);
        answer.created = Json::array();
        answer.updated.push_back(result(1));
        messages.push_back(answer);
        Outgoing again;
        again.updated.push_back(result(1));
        messages.push_back(again);
        break;
    }
    // The remaining faults alter only the data built by resultData and send result 1 once.
    default:
        answer.created.push_back(result(1));
        messages.push_back(answer);
        break;
    }
    return messages;
}

// Builds a result's data member from the task's data and the channel scripts; MalformedChannels,
// EmptyEntries and UnknownStatus alter it after the regular content is built. A role outside the
// enum gets an empty object.
Json Calculators::resultData(Role role, Json const& task, Fault fault) const
{
    const Json taskData = task.value("data", Json::object());
    const unsigned unknown = 7;
    const auto malformed = malformedChannels();
    switch (role) {
    // Channels whose groupStatus is 0 share one leading entry with status 0 and an empty reason;
    // every other channel gets an entry of its own. Example: X (0), Y (3), Z (0) give [{X, Z,
    // status 0}, {Y, status 3}].
    case Role::TimingGroups: {
        Json entries = Json::array();
        Json ok = Json::array();
        for (auto const& channel : strings(taskData, "channels")) {
            auto const& s = script(channel);
            if (s.groupStatus == 0)
                ok.push_back(channel);
            else
                entries.push_back(Json{{"reason", s.groupReason}, {"channels", {channel}}, {"status", s.groupStatus}});
        }
        if (fault == Fault::MalformedChannels)
            for (auto const& text : malformed)
                ok.push_back(text);
        // There is no leading entry when no channel succeeded, which includes an empty channel
        // list.
        if (!ok.empty())
            entries.insert(entries.begin(), Json{{"reason", ""}, {"channels", ok}, {"status", 0}});
        if (fault == Fault::EmptyEntries)
            entries = Json::array();
        // Overwrites every entry's status, including the leading status-0 entry.
        if (fault == Fault::UnknownStatus)
            for (auto& entry : entries)
                entry["status"] = unknown;
        return Json{{"entries", entries}};
    }
    // One entry per channel with its scripted references, null where a reference is not set.
    case Role::ReferencePoint: {
        Json entries = Json::array();
        for (auto const& channel : strings(taskData, "channels")) {
            auto const& s = script(channel);
            entries.push_back(Json{{"channel", channel},
                                   {"ulReference", optionalInt(s.ulReference)},
                                   {"dlReference", optionalInt(s.dlReference)},
                                   {"status", fault == Fault::UnknownStatus ? unknown : s.referenceStatus}});
        }
        if (fault == Fault::MalformedChannels)
            for (auto const& text : malformed) {
                // Each malformed name is listed twice, once with status 1 and once with status 0.
                entries.push_back(Json{{"channel", text}, {"ulReference", nullptr}, {"dlReference", nullptr}, {"status", 1}});
                entries.push_back(Json{{"channel", text}, {"ulReference", nullptr}, {"dlReference", nullptr}, {"status", 0}});
            }
        if (fault == Fault::EmptyEntries)
            entries = Json::array();
        return Json{{"entries", entries}};
    }
    // One status for the whole task: the largest scripted axcStatus, or 0 without channels.
    // Non-empty reasons are joined with commas in channel order, so "a" and "b" give "a,b". States
    // of all channels are concatenated, and channels with recalculate set are listed for
    // recalculation.
    case Role::AxcDelay: {
        const auto channelList = strings(taskData, "channels");
        unsigned status = 0;
        std::string reason;
        Json states = Json::array();
        Json recalculation = Json::array();
        for (auto const& channel : channelList) {
            auto const& s = script(channel);
            status = std::max(status, s.axcStatus);
            if (!s.axcReason.empty())
                reason += (reason.empty() ? "" : ",") + s.axcReason;
            for (auto state : s.states)
                states.push_back(state);
            if (s.recalculate)
                recalculation.push_back(channel);
        }
        Json listed(channelList);
        Json extra = Json::array();
        // Malformed names go into the channel list, the recalculation list and both additional
        // lists; without this fault the additional lists stay empty.
        if (fault == Fault::MalformedChannels)
            for (auto const& text : malformed) {
                listed.push_back(text);
                recalculation.push_back(text);
                extra.push_back(text);
            }
        // Empties only the channel and recalculation lists; reason, states and status are kept.
        if (fault == Fault::EmptyEntries) {
            listed = Json::array();
            recalculation = Json::array();
        }
        if (fault == Fault::UnknownStatus)
            status = unknown;
        return Json{{"reason", reason},
                    {"states", states},
                    {"channels", listed},
                    {"recalculationChannels", recalculation},
                    {"additionalChannels1", extra},
                    {"additionalChannels2", extra},
                    {"status", status}};
    }
    // Offsets are looked up by the task's timingGroupDN; a missing or unknown group gets a default
    // Offsets.
    case Role::Offsets: {
        const std::string group = taskData.value("timingGroupDN", "");
        auto it = offsets.find(group);
        const Offsets o = it == offsets.end() ? Offsets() : it->second;
        Json listed(o.channels);
        if (fault == Fault::MalformedChannels)
            for (auto const& text : malformed)
                listed.push_back(text);
        if (fault == Fault::EmptyEntries)
            listed = Json::array();
        return Json{{"reason", o.reason}, {"channels", listed}, {"status", fault == Fault::UnknownStatus ? unknown : o.status}};
    }
    }
    return Json::object();
}

// Sends the due messages in queue order and counts them in sent_; each leaves the queue whatever
// update returns.
void Calculators::sendDue()
{
    const auto now = Clock::now();
    while (!queue_.empty() && queue_.front().due <= now) {
        Outgoing message = std::move(queue_.front());
        queue_.pop_front();
        peer_.update(std::move(message.created), std::move(message.updated), std::move(message.deleted));
        ++sent_;
    }
}

} // namespace modelpeer
