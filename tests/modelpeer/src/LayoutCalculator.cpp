/*
 * Plays the VM-layout calculator. take scans the peer's updates not yet seen, and for each
 * CALCULATE_VM_LAYOUT_TASK created or updated under a new name asks the peer to create RESULT-1
 * below it with the configured status. serve and answer repeat that scan while pumping the peer.
 */
#include "modelpeer/LayoutCalculator.h"

namespace modelpeer {

void LayoutCalculator::take()
{
    auto const& updates = peer_.updates();
    for (; seen_ < updates.size(); ++seen_) {
        for (char const* section : {"created", "updated"}) {
            auto it = updates[seen_].find(section);
            if (it == updates[seen_].end() || !it->is_array())
                continue;
            for (auto const& mo : *it) {
                if (!mo.is_object() || mo.value("class", "") != "CALCULATE_VM_LAYOUT_TASK" || !mo.contains("dn") ||
                    !mo["dn"].is_string())
                    continue;
                const std::string task = mo["dn"].get<std::string>();
                // A task name is answered only once, even when a later update repeats it.
                if (!known_.insert(task).second)
                    continue;
                tasks_.push_back(task);
                // tasks_ holds every new task; answered_ holds only those for which create
                // returned true.
                if (peer_.create(modelpeer::mo(task + "/RESULT-1", {{"status", status}})))
                    answered_.push_back(task);
            }
        }
    }
}

void LayoutCalculator::serve(std::chrono::milliseconds timeout, std::function<bool()> const& done)
{
    take();
    if (done && done())
        return;
    // take runs inside the predicate, so each pumped message is scanned and answered before the
    // next wait.
    peer_.pump(timeout, [&] {
        take();
        return done && done();
    });
}

// True when count tasks were answered before the timeout.
bool LayoutCalculator::answer(std::size_t count, std::chrono::milliseconds timeout)
{
    serve(timeout, [&] { return answered_.size() >= count; });
    return answered_.size() >= count;
}

} // namespace modelpeer
