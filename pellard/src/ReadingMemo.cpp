#include "ReadingMemo.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <numeric>
#include <utility>

namespace pellard {

bool spanOf(std::string_view block, const std::string& text, Span& span)
{
    const size_t at = block.find(text);
    if (at == std::string_view::npos || at + text.size() > BlockOutcome::blockLimit)
        return false;
    span = {static_cast<uint16_t>(at), static_cast<uint16_t>(text.size())};
    return true;
}

namespace {

// A walk along the last reading's blocks over a new text: where a block of the last
// reading (one of the next few) stands again, it is taken over; elsewhere a block is cut
// afresh. Only the changed blocks are cut (pellard_reload_bench: a reload within 0.05 of
// a start). A block taken over holds only where a block ends after it; where it runs on
// in the new text, it is cut afresh instead.
class Follow {
public:
    // Into `cut` and `from` (ReadingMemo's).
    Follow(const ReadingMemo& memo, const IniText& now, std::vector<IniText::Block>& cut, std::vector<uint32_t>& from)
        : last_(memo.text), blocks_(memo.blocks), now_(now), bytes_(now.bytes()), cut_(cut), from_(from)
    {
    }

    // False when a block cannot be cut (IniText::blockAt).
    bool run()
    {
        while (at_ < bytes_.size()) {
            const size_t match = matchAt();
            if (pending_ && !endConfirmed(match)) {
                undoTakeOver();
                if (!cutAfresh())
                    return false;
                continue;
            }
            pending_ = false;
            if (match != none)
                takeOver(match);
            else if (!cutAfresh())
                return false;
        }
        return true;
    }

private:
    static constexpr size_t none = SIZE_MAX;
    // How many blocks of the last reading, from the one after the last taken over, are
    // looked for.
    static constexpr size_t lookAhead = 4;

    size_t matchAt() const
    {
        const size_t end = std::min(blocks_.size(), old_ + lookAhead);
        for (size_t k = old_; k < end; ++k) {
            const size_t length = blocks_[k].length;
            if (length != 0 && length <= bytes_.size() - at_ &&
                std::memcmp(last_.data() + blocks_[k].offset, bytes_.data() + at_, length) == 0)
                return k;
        }
        return none;
    }

    // Does a block end where the block taken over last does? A block of the last reading
    // that does not begin the text begins with a header line: found after a newline, it
    // shows that a block ends before it, and the header line need not be looked at again.
    bool endConfirmed(size_t match) const
    {
        return (match != none && blocks_[match].offset != 0 && bytes_[at_ - 1] == '\n') || now_.blockEndsAt(at_);
    }

    void takeOver(size_t k)
    {
        cut_.push_back({static_cast<uint32_t>(at_), blocks_[k].length});
        from_.push_back(static_cast<uint32_t>(k));
        pending_ = true;
        pendingOld_ = old_;
        old_ = k + 1;
        at_ += blocks_[k].length;
    }

    // The block taken over last runs on in this text: the walk goes back to its start.
    void undoTakeOver()
    {
        at_ = cut_.back().offset;
        old_ = pendingOld_;
        cut_.pop_back();
        from_.pop_back();
        pending_ = false;
    }

    bool cutAfresh()
    {
        IniText::Block block{};
        if (!now_.blockAt(at_, block))
            return false;
        cut_.push_back(block);
        from_.push_back(ReadingMemo::fresh);
        at_ += block.length;
        return true;
    }

    const std::string& last_;
    const std::vector<ReadingMemo::Block>& blocks_;
    const IniText& now_;
    const std::string& bytes_;
    std::vector<IniText::Block>& cut_;
    std::vector<uint32_t>& from_;
    size_t at_ = 0;
    // The first block of the last reading to look for.
    size_t old_ = 0;
    // The last block cut was taken over, and that a block ends after it is not yet
    // known; `pendingOld_` is `old_` from before it was taken.
    bool pending_ = false;
    size_t pendingOld_ = 0;
};

} // namespace

void ReadingMemo::begin()
{
    offered = false;
    nextBlocks.clear();
}

bool ReadingMemo::follow(const IniText& now)
{
    cut.clear();
    from.clear();
    if (blocks.empty() || now.bytes().empty() || !now.cuttable())
        return false;
    cut.reserve(blocks.size() + 1);
    from.reserve(blocks.size() + 1);
    if (!Follow(*this, now, cut, from).run()) {
        cut.clear();
        from.clear();
        return false;
    }
    assert(cut.back().offset + cut.back().length == now.bytes().size());
    return true;
}

void ReadingMemo::keep(std::string bytes)
{
    text = std::move(bytes);
    blocks.swap(nextBlocks);
    std::vector<Block>().swap(nextBlocks);
    // Until the service takes this reading, it holds another.
    served = false;
}

void ReadingMemo::giveBackRoom()
{
    std::vector<Block>().swap(nextBlocks);
    std::vector<IniText::Block>().swap(cut);
    std::vector<uint32_t>().swap(from);
    std::vector<Staged<RouteConfig>::Entry>().swap(routeEntries);
    std::vector<Staged<RuleConfig>::Entry>().swap(ruleEntries);
    std::vector<NameKey>().swap(keys);
}

void ReadingMemo::offer(bool kept)
{
    offered = true;
    offeredIsKept = kept;
}

void ReadingMemo::taken(bool taken)
{
    if (offered)
        served = taken && offeredIsKept;
    offered = false;
}

bool Sections::outcomeOf(std::string_view block, size_t routesBefore, size_t rulesBefore, bool socketSet,
                         BlockOutcome& outcome) const
{
    // A block that did more than one section can be taken over only when it did one
    // thing (a header indented right after another starts a section within it).
    const size_t newRoutes = routes.entries.size() - routesBefore;
    const size_t newRules = rules.entries.size() - rulesBefore;
    if (newRoutes + newRules + (socketSet ? 1 : 0) > 1 || block.size() > BlockOutcome::blockLimit)
        return false;
    if (newRoutes == 1) {
        const auto& entry = routes.entries.back();
        return captured(block, entry.node.key(), entry.node.mapped(), entry.fields, BlockOutcome::Kind::route, outcome);
    }
    if (newRules == 1) {
        const auto& entry = rules.entries.back();
        return captured(block, entry.node.key(), entry.node.mapped(), entry.fields, BlockOutcome::Kind::rule, outcome);
    }
    outcome = BlockOutcome();
    if (socketSet) {
        outcome.kind = BlockOutcome::Kind::socket;
        return spanOf(block, config.triggerSock, outcome.texts[0]);
    }
    return true;
}

void Sections::replay(std::string_view block, const BlockOutcome& outcome)
{
    switch (outcome.kind) {
    case BlockOutcome::Kind::route:
        replayed(block, outcome, routes.add(textOf(block, outcome.section)));
        routes.entries.back().fields = outcome.fields;
        break;
    case BlockOutcome::Kind::rule:
        replayed(block, outcome, rules.add(textOf(block, outcome.section)));
        rules.entries.back().fields = outcome.fields;
        break;
    case BlockOutcome::Kind::socket:
        config.triggerSock.assign(textOf(block, outcome.texts[0]));
        break;
    case BlockOutcome::Kind::nothing:
        break;
    }
}

void Sections::into(ReadingMemo& memo)
{
    // A reading of changes only has an order of its own.
    std::vector<uint32_t> changedOrder;
    routes.into(config.routes, config.routeChangesOnly ? changedOrder : memo.routeOrder, memo.keys);
    std::vector<uint32_t> ruleOrder;
    rules.into(config.rules, ruleOrder, memo.keys);
}

ChangedSections::ChangedSections(const ReadingMemo& memo) : memo(memo), cameBack(memo.blocks.size(), false)
{
    heldBack.reserve(memo.cut.size());
}

void ChangedSections::read(size_t at, const Staged<RouteConfig>& routes, size_t before)
{
    for (size_t e = before; e < routes.entries.size(); ++e) {
        names.insert(routes.entries[e].node.key());
        entryBlock.push_back(at);
    }
}

void ChangedSections::finish(std::string_view text, Sections& sections)
{
    for (size_t k = 0; k < memo.blocks.size(); ++k) {
        const ReadingMemo::Block& last = memo.blocks[k];
        if (!cameBack[k] && last.outcome.kind == BlockOutcome::Kind::route)
            names.insert(textOf(std::string_view(memo.text).substr(last.offset, last.length), last.outcome.section));
    }
    const std::vector<IniText::Block>& cut = memo.cut;
    const std::vector<uint32_t>& from = memo.from;
    for (const size_t at : heldBack) {
        const std::string_view bytes = text.substr(cut[at].offset, cut[at].length);
        const BlockOutcome& outcome = memo.blocks[from[at]].outcome;
        if (names.contains(textOf(bytes, outcome.section))) {
            sections.replay(bytes, outcome);
            entryBlock.push_back(at);
        }
    }
    inFileOrder(sections.routes.entries);
    sections.config.routeChangesOnly = true;
    sections.config.changedRoutes.assign(names.begin(), names.end());
}

// The entries in the order of the blocks they came from (in one block they stay as they
// are): a section given more than once merges in file order.
void ChangedSections::inFileOrder(std::vector<Staged<RouteConfig>::Entry>& entries) const
{
    assert(entries.size() == entryBlock.size());
    if (std::is_sorted(entryBlock.begin(), entryBlock.end()))
        return;
    std::vector<size_t> order(entries.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return entryBlock[a] < entryBlock[b]; });
    std::vector<Staged<RouteConfig>::Entry> sorted;
    sorted.reserve(entries.size());
    for (const size_t i : order)
        sorted.push_back(std::move(entries[i]));
    entries.swap(sorted);
}

} // namespace pellard
