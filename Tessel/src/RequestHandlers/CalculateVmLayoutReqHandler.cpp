/*
 * Serves calculate-VM-layout requests on its own cleared clone of the given facade, which the
 * task-request helper shares. The constructor's expansions come before run() subscribes. Each
 * created request then passes through createCalculateVmLayoutTask, which resolves the DCS, the
 * BBTOP_M and the group in that order; any failed step answers the request through
 * createFailedCalculateVmLayoutReqResult and stops. A task that is made carries a callback bound
 * to its request's DN, so handleTaskResult can later close the task and write the answer under the
 * right request.
 */
#include "RequestHandlers/CalculateVmLayoutReqHandler.h"

#include "maveWrapper/DistNames.h"
#include "maveWrapper/MoCast.h"
#include "maveWrapper/Subscription.h"

#include "oam/BaseLogger.h"

namespace tessel {
namespace requesthandlers {
namespace calculatevmlayoutreqhandler {

namespace {

oam::BaseLogger<0x490005, 255> logger("CalculateVmLayoutReqHandler");

using mave::DistName;
using mave::MoBaseT;
using mave::storage::MoBaseCPtr;
using oamtoolkit::mavewrapper::DistNames;
using oamtoolkit::mavewrapper::moCast;

// Model class name of T, used in every expand, subscription and lookup below.
template <class T>
mave::ClassName const& classOf()
{
    return MoBaseT<T>::className;
}

} // namespace

// taskRequests_ is built on facade_, so facade_ must stay declared before it for the clone to
// exist when the helper takes it.
CalculateVmLayoutReqHandler::CalculateVmLayoutReqHandler(oamtoolkit::mavewrapper::MaveWrapperInterface const& facade,
                                                         DistName const& root)
    : facade_(facade.clearClone()), taskRequests_(facade_), root_(root)
{
    logger << oam::debug << "Constructor";
    // Only the requests are expanded below root_; the other classes are expanded without a limit.
    // The tests show that a request under another TESSEL gets no task and no answer.
    facade_.expand({classOf<mave::TESSEL>()}, boost::none);
    facade_.expand({classOf<mave::CALCULATE_VM_LAYOUT_REQ>()}, root_);
    facade_.expand({classOf<mave::DCS>(), classOf<mave::RESULT>(), classOf<mave::BBTOP_M>(),
                    classOf<mave::CALCULATION_GROUP>(), classOf<mave::CALCULATE_VM_LAYOUT_TASK>()},
                   boost::none);
}

void CalculateVmLayoutReqHandler::run()
{
    logger << oam::debug << "Subscribing for CALCULATE_VM_LAYOUT_REQ";
    // The lambda captures this, so the subscription must not outlive the handler; as a member it
    // ends with the handler.
    auto subscription = facade_.subscribeObject(
        {classOf<mave::CALCULATE_VM_LAYOUT_REQ>()},
        [this](std::vector<mave::ClientUpdateNotification> const& notifications) {
            handleCalculateVmLayoutReq(notifications);
        });
    // The new subscription is stored first; any earlier one is released when the local goes out of
    // scope.
    std::swap(requestSubscription_, subscription);
}

void CalculateVmLayoutReqHandler::handleCalculateVmLayoutReq(
    std::vector<mave::ClientUpdateNotification> const& notifications)
{
    logger << oam::debug << "Handling CALCULATE_VM_LAYOUT_REQ notifications";
    for (auto const& notification : notifications) {
        // Only created MOs start work; updates and deletions of requests are not acted on.
        for (auto const& mo : notification.createdMos) {
            logger << oam::debug << "Handling: " << mo->getDistName();
            createCalculateVmLayoutTask(mo->getDistName());
        }
    }
}

void CalculateVmLayoutReqHandler::createCalculateVmLayoutTask(DistName const& request)
{
    // A request that can no longer be read counts as one without cells.
    auto req = moCast<MoBaseT<mave::CALCULATE_VM_LAYOUT_REQ>>(facade_.getMo(request));
    // The cells are copied, so later steps do not depend on the read MO staying valid.
    const std::vector<std::string> cells = req ? req->data.cells : std::vector<std::string>();
    if (cells.empty()) {
        logger << oam::error << "No cells to calculate";
        createFailedCalculateVmLayoutReqResult(request);
        return;
    }
    const auto dcs = getDcsDn();
    if (!dcs) {
        logger << oam::error << "Cannot get DCS";
        createFailedCalculateVmLayoutReqResult(request);
        return;
    }
    // Only the first cell picks the BBTOP_M; the other cells are not checked.
    const auto bbtop = getBbtopDn(cells);
    if (!bbtop) {
        logger << oam::error << "No BBTOP_M ancestor in " << cells.front();
        createFailedCalculateVmLayoutReqResult(request);
        return;
    }
    // The two group helpers take their DNs in opposite orders: bbtop then dcs here, dcs then bbtop
    // for createCalculationGroup.
    auto group = getCalculationGroup(*bbtop, *dcs);
    if (!group) {
        logger << oam::warning << "No matching calculation group under DCS - creating new";
        group = createCalculationGroup(*dcs, *bbtop);
    }
    // This second check covers a group that could not be made, since createCalculationGroup may
    // return null.
    if (!group) {
        logger << oam::error << "Cannot create calculation group";
        createFailedCalculateVmLayoutReqResult(request);
        return;
    }
    // The callback copies the request DN, because the reference argument is gone by the time a
    // RESULT arrives. On success nothing is written yet; the answer waits for the calculator.
    auto task = taskRequests_.create<mave::CALCULATE_VM_LAYOUT_TASK>(
        group->getDistName(), mave::CALCULATE_VM_LAYOUT_TASK(), {}, classOf<mave::RESULT>(),
        [this, request](DistName const& task, MoBaseCPtr result) { handleTaskResult(task, result, request); });
    if (!task) {
        // Nothing to wait for: no calculator will see a task.
        logger << oam::error << "Cannot create CALCULATE_VM_LAYOUT_TASK under " << group->getDistName();
        createFailedCalculateVmLayoutReqResult(request);
    }
}

boost::optional<DistName> CalculateVmLayoutReqHandler::getDcsDn() const
{
    // The predicate keeps only local DCSs. The tests show that both none and two local DCSs give
    // none here, so exactly one must match.
    auto dcs = facade_.getUniqueMo(classOf<mave::DCS>(), [](MoBaseCPtr const& mo) { return mo->isLocal(); });
    if (!dcs)
        return boost::none;
    return dcs->getDistName();
}

boost::optional<DistName> CalculateVmLayoutReqHandler::getBbtopDn(std::vector<std::string> const& cells) const
{
    if (cells.empty())
        return boost::none;
    // A first cell with no BBTOP_M ancestor, or one that is not a name at all, yields none (both
    // cases are in the tests).
    return DistName(cells.front()).getFirstAncestor(classOf<mave::BBTOP_M>());
}

CalculateVmLayoutReqHandler::GroupPtr CalculateVmLayoutReqHandler::getCalculationGroup(DistName const& bbtop,
                                                                                     DistName const& dcs) const
{
    // Groups are matched by comparing dataRootDN with the BBTOP_M's string form.
    const std::string wanted = bbtop.getString();
    // The first match in the order getChildMos returns wins. Entries that fail the cast are
    // skipped. The tests show CALCULATION_GROUP-0 chosen over CALCULATION_GROUP-1.
    for (auto const& group :
         moCast<MoBaseT<mave::CALCULATION_GROUP>>(facade_.getChildMos(classOf<mave::CALCULATION_GROUP>(), dcs)))
        if (group && group->data.dataRootDN == wanted)
            return group;
    return GroupPtr();
}

CalculateVmLayoutReqHandler::GroupPtr CalculateVmLayoutReqHandler::createCalculationGroup(DistName const& dcs,
                                                                                        DistName const& bbtop)
{
    // The group copies label, variant and members from the BBTOP_M, so an unreadable BBTOP_M means
    // no group.
    auto source = moCast<MoBaseT<mave::BBTOP_M>>(facade_.getMo(bbtop));
    if (!source)
        return GroupPtr();
    logger << oam::info << "Creating MoCalculation_group under " << dcs << " with dataRootDN = " << bbtop;
    // newUniqueObject takes the next free number below the DCS; with CALCULATION_GROUP-1 present,
    // the tests see CALCULATION_GROUP-2.
    auto group = MoBaseT<mave::CALCULATION_GROUP>::newUniqueObject(dcs);
    group->data.dataRootDN = bbtop.getString();
    group->data.label = source->data.label;
    group->data.variant = source->data.variant;
    group->data.members = source->data.members;
    // Unnamed until committed: after a failed commit it would name the DCS.
    if (!facade_.createMos({group}))
        return GroupPtr();
    return group;
}

void CalculateVmLayoutReqHandler::handleTaskResult(DistName const& task, MoBaseCPtr const& result,
                                                   DistName const& request)
{
    if (!taskRequests_.isOpen(task)) {
        // An answer was written already: a later result never overwrites it.
        logger << oam::warning << "Ignoring " << result->getDistName() << ": " << task << " was answered already";
        return;
    }
    logger << oam::info << "Handling CALCULATE_VM_LAYOUT_TASK/RESULT";
    // The task is destroyed before the answer is written, so it goes even when writing the answer
    // fails.
    taskRequests_.destroy(task);
    createCalculateVmLayoutReqResult(result, request);
}

void CalculateVmLayoutReqHandler::createCalculateVmLayoutReqResult(MoBaseCPtr const& result, DistName const& request)
{
    // The answer is always RESULT-1 under the request, whatever number the calculator's RESULT
    // had.
    const DistName answerDn = DistNames::create(request, classOf<mave::RESULT>(), 1);
    auto calculated = moCast<MoBaseT<mave::RESULT>>(result);
    mave::RESULT answer;
    // A result that is not a RESULT is answered as Failed.
    answer.status = calculated ? calculated->data.status : mave::RESULT::EStatus_Failed;
    if (facade_.getMo(answerDn)) {
        logger << oam::error << "CALCULATE_VM_LAYOUT_RESULT already exist!";
        // The MO is still created with Refused. The tests show an existing RESULT-1 then reads
        // back with this status.
        answer.status = mave::RESULT::EStatus_Refused;
    }
    auto mo = boost::make_shared<MoBaseT<mave::RESULT>>(answerDn, answer);
    logger << oam::info << "Adding new RESULT with DN: " << answerDn;
    if (!facade_.createMos({mo}))
        logger << oam::error << "Creation of " << answerDn << " failed.";
}

void CalculateVmLayoutReqHandler::createFailedCalculateVmLayoutReqResult(DistName const& request)
{
    // Unlike the success path, this takes the next free RESULT number under the request and does
    // not check for an existing answer. If the request is already deleted, the commit fails and
    // only a log line remains.
    auto mo = MoBaseT<mave::RESULT>::newUniqueObject(request);
    mo->data.status = mave::RESULT::EStatus_Failed;
    if (!facade_.createMos({mo}))
        logger << oam::error << "Creation of " << mo->getDistName() << " failed.";
}

} // namespace calculatevmlayoutreqhandler
} // namespace requesthandlers
} // namespace tessel
