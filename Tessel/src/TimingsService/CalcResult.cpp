/*
 * Collects a timing calculation's outcome as success, failure and recalculation channel lists plus
 * an overall status and reason text. Each input is passed through channelsOf, so only CHANNEL_M
 * names are kept. The AxC and offset phases fold their results in through makeFromAxc and
 * makeFromOffsets, and failure helpers add or replace failed groups.
 */
#include "TimingsService/CalcResult.h"

#include "oam/BaseLogger.h"

#include <algorithm>
#include <unordered_set>

namespace tessel {
namespace ts {

namespace {
oam::BaseLogger<0x490006, 255> logger("CalcResult");

void append(std::vector<std::string>& to, std::vector<std::string> const& from)
{
    to.insert(to.end(), from.begin(), from.end());
}

using FailedChannels = mave::CALCULATE_TIMINGS_RESULT::FailedChannels;
using StateInfo = FailedChannels::StateInfo;
} // namespace

// Keeps input order and duplicates; names of other classes are dropped.
std::vector<std::string> channelsOf(std::vector<std::string> const& dns)
{
    std::vector<std::string> channels;
    for (auto const& dn : dns)
        if (mave::DistName(dn).getClassName() == mave::MoBaseT<mave::CHANNEL_M>::className)
            channels.push_back(dn);
    return channels;
}

CalcResult::CalcResult() : mave::CALCULATE_TIMINGS_RESULT()
{
}

mave::CALCULATE_TIMINGS_RESULT& CalcResult::create()
{
    return *this;
}

void CalcResult::insertSuccessChannels(std::vector<std::string> const& dns)
{
    append(successChannels, channelsOf(dns));
}

void CalcResult::makeRecalculation(std::string const& dn)
{
    // Duplicates are not filtered, so the same channel can be listed more than once.
    status = Recalculation;
    recalculationChannels.push_back(dn);
}

void CalcResult::makeFail(std::vector<std::string> const& dns)
{
    status = Failure;
    // Adds one more failed group and keeps earlier failures and successes, unlike fullFail, which
    // drops both first.
    failedChannels.emplace_back(channelsOf(dns), StateInfo());
}

void CalcResult::makeFail(std::vector<std::string> const& dns, std::string const& text)
{
    makeFail(dns);
    reason = text;
}

CalcResult& CalcResult::createFail(std::vector<std::string> const& dns)
{
    makeFail(dns);
    return *this;
}

void CalcResult::fullFail(std::vector<std::string> const& dns)
{
    status = Failure;
    failedChannels.clear();
    successChannels.clear();
    failedChannels.emplace_back(channelsOf(dns), StateInfo());
}

void CalcResult::unSuccess()
{
    if (successChannels.empty())
        return;
    failedChannels.emplace_back(channelsOf(successChannels), StateInfo());
    successChannels.clear();
}

void CalcResult::makeFromOffsets(mave::CALCULATE_TIMING_OFFSETS_RESULT const& offsets)
{
    if (!offsets.reason.empty())
        reason += offsets.reason + ";";
    if (offsets.status != Success) {
        // Every channel that had succeeded fails with the offsets, named or not.
        failedChannels.emplace_back(successChannels, StateInfo());
        successChannels.clear();
        status = Failure;
        return;
    }
    // A failure is sticky: a later successful offsets result neither clears it nor moves channels.
    if (status == Failure)
        return;
    if (offsets.channels.empty()) {
        if (status != Recalculation)
            status = Success;
        return;
    }
    // Channels named by the offsets leave the success list, and only their CHANNEL_M names join
    // the recalculation list.
    const std::unordered_set<std::string> moved(offsets.channels.begin(), offsets.channels.end());
    successChannels.erase(std::remove_if(successChannels.begin(), successChannels.end(),
                                         [&](std::string const& dn) { return moved.count(dn) != 0; }),
                          successChannels.end());
    append(recalculationChannels, channelsOf(offsets.channels));
    status = Recalculation;
}

void CalcResult::makeFromAxc(mave::TIMINGS_CALC_RESULT const& axc)
{
    append(additionalChannels1, channelsOf(axc.additionalChannels1));
    append(additionalChannels2, channelsOf(axc.additionalChannels2));
    if (!axc.reason.empty())
        reason += axc.reason + ";";
    // A successful AxC result only adds channels; the overall status is left as it was.
    if (axc.status == Success) {
        logger << oam::info << "setting success from one one of TIMINGS_CALC_RESULT";
        append(successChannels, channelsOf(axc.channels));
        return;
    }
    // Recalculation overrides any status, while Failure only replaces Success. So a Failure
    // arriving after a Recalculation keeps Recalculation, though its channels still join the
    // failed list.
    if (axc.status == Recalculation || (axc.status == Failure && status == Success)) {
        logger << oam::info << "setting failure from one of TIMINGS_CALC_RESULT, contact Dubel";
        status = axc.status;
    }
    append(recalculationChannels, channelsOf(axc.recalculationChannels));
    failedChannels.emplace_back(channelsOf(axc.channels), StateInfo{axc.states});
}

} // namespace ts
} // namespace tessel
