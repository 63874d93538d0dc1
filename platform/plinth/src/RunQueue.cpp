/*
 * Keeps waiting runs in a chain from head_ to tail_, each owning the next, and sent runs' cleared
 * buffers in a second chain, spare_, handed back one per push.
 */
#include "plinth/detail/RunQueue.h"

#include <utility>

namespace plinth {
namespace detail {

RunQueue::~RunQueue()
{
    // One by one: a chain of thousands of links let go at once would recurse as deep.
    for (std::unique_ptr<Run>* chain : {&head_, &spare_})
        while (*chain)
            *chain = std::move((*chain)->next);
}

unsigned long long RunQueue::push(std::unique_ptr<Run>& run) noexcept
{
    bytes_ += run->lines.bytes();
    queued_ += run->lines.count();
    Run* last = run.get();
    if (tail_ != nullptr)
        tail_->next = std::move(run);
    else
        head_ = std::move(run);
    tail_ = last;
    // The caller's emptied pointer gets a spare run, so its next lines reuse that buffer; with
    // none spare it stays null.
    if (spare_) {
        run = std::move(spare_);
        spare_ = std::move(run->next);
        --spareCount_;
    }
    return queued_;
}

std::unique_ptr<Run> RunQueue::pop() noexcept
{
    std::unique_ptr<Run> run = std::move(head_);
    if (run) {
        head_ = std::move(run->next);
        if (!head_)
            tail_ = nullptr;
        // Only waiting bytes count against capacity; done_ moves only in sent, so drain waits for
        // the sending itself.
        bytes_ -= run->lines.bytes();
    }
    return run;
}

void RunQueue::sent(std::unique_ptr<Run> run) noexcept
{
    done_ += run->lines.count();
    // Past the spares kept, the run is freed as its pointer goes out of scope.
    if (spareCount_ < spares_) {
        run->lines.clear();
        run->next = std::move(spare_);
        spare_ = std::move(run);
        ++spareCount_;
    }
}

} // namespace detail
} // namespace plinth
