/*
 * Implements the facade the toolkit uses to read, write and watch managed objects, passing each
 * call to an adapter fixed at construction. Reads build on two adapter calls, a class query and a
 * tree walk. The child, descendant, non-delta and current-np queries narrow these with predicates,
 * and each unique variant keeps a result only when exactly one object matches. Writes map onto the
 * adapter's two commit forms, with shared empty vectors for the unused lists. Subscriptions are
 * wrapped in Subscription objects, and the fetch variants first replay the current objects as
 * creation notifications.
 */
#include "maveWrapper/MaveWrapperInterface.h"

#include "maveWrapper/DistNames.h"
#include "maveWrapper/MaveProxy2MaveViewAdapter.h"
#include "maveWrapper/MoCast.h"
#include "maveWrapper/Subscription.h"

#include "mave/Classes.h"

namespace oamtoolkit {
namespace mavewrapper {

namespace {

using oam::BaseLogger;

// Empty lists passed by reference for whichever side of a commit a call does not use, so no
// temporary vector is built per call.
std::vector<mave::DistName> const noNames;
std::vector<MoBaseCPtr> const noMos;
std::vector<ExecutorPair> const noPairs;

// Returns the class name that MoBaseT<T> declares for T, used to look up BTS_L, BTS_CONF and DELTA
// by type.
template <class T>
mave::ClassName const& classOf()
{
    return mave::MoBaseT<T>::className;
}

} // namespace

// Default predicate for every overload that takes none, so the adapter and the walks always
// receive a callable filter.
bool MoBaseSelectors::alwaysTrue(MoBaseCPtr const&)
{
    return true;
}

// Each constructor fixes the backing once: the view form builds a view adapter and the proxy forms
// build a proxy adapter.
MaveWrapperInterface::MaveWrapperInterface(std::shared_ptr<mave::ImView> view)
    : adapter_(std::make_shared<MaveProxy2MaveViewAdapter_ImViewImpl>(std::move(view)))
{
}

MaveWrapperInterface::MaveWrapperInterface(boost::shared_ptr<mave::IProxy> proxy,
                                           boost::shared_ptr<mave::imgraph::IImGraph> graph)
    : adapter_(std::make_shared<MaveProxy2MaveViewAdapter_ProxyImpl>(std::move(proxy), std::move(graph)))
{
}

// Proxy without a graph: delegates with an empty graph pointer.
MaveWrapperInterface::MaveWrapperInterface(boost::shared_ptr<mave::IProxy> proxy)
    : MaveWrapperInterface(std::move(proxy), boost::shared_ptr<mave::imgraph::IImGraph>())
{
}

// Shares an existing adapter rather than copying it; clone() and clearClone() use this to wrap the
// adapter they obtain.
MaveWrapperInterface::MaveWrapperInterface(std::shared_ptr<MaveProxy2MaveViewAdapter> const& adapter)
    : adapter_(adapter)
{
}

// ---------------------------------------------------------------- reads

MoBaseCPtr MaveWrapperInterface::getMo(mave::DistName const& dn) const
{
    return adapter_->getMo(dn);
}

std::vector<MoBaseCPtr> MaveWrapperInterface::getAllMos(mave::ClassName const& cls, MoPredicate pred) const
{
    return adapter_->getAllMos(cls, pred);
}

std::vector<MoBaseCPtr> MaveWrapperInterface::getAllMos(mave::ClassName const& cls) const
{
    return getAllMos(cls, &MoBaseSelectors::alwaysTrue);
}

std::vector<MoBaseCPtr> MaveWrapperInterface::getChildMos(mave::ClassName const& cls, mave::DistName const& parent,
                                                          MoPredicate pred) const
{
    std::vector<MoBaseCPtr> found;
    // Goes on below `parent` only, so the walk reaches its direct children and no further.
    adapter_->walk(parent, [&found, &cls, &pred, &parent](MoBaseCPtr const& mo) {
        mave::DistName const& dn = mo->getDistName();
        // The root itself is never collected, only descended from.
        if (dn == parent)
            return true;
        if (dn.getParent() != parent)
            return false;
        // A direct child of another class is rejected before pred is asked, so pred only ever sees
        // objects of cls.
        if (!mo->getClassName().areEqual(cls))
            return false;
        if (pred(mo))
            found.push_back(mo);
        // Matches also return false, so grandchildren are never visited. Example: with parent A
        // and child A/B of cls, A/B is collected and A/B/C is never seen.
        return false;
    });
    return found;
}

std::vector<MoBaseCPtr> MaveWrapperInterface::getChildMos(mave::ClassName const& cls,
                                                          mave::DistName const& parent) const
{
    return getChildMos(cls, parent, &MoBaseSelectors::alwaysTrue);
}

std::vector<MoBaseCPtr> MaveWrapperInterface::getGrandChildMos(mave::ClassName const& cls,
                                                               mave::DistName const& ancestor,
                                                               MoPredicate pred) const
{
    // View path, walking below ancestor. Objects of other classes return true, so the walk passes
    // through them. An object of cls ends its own branch, so a cls object nested under another cls
    // object is not reported. Example: A/X/Y with Y of cls is found, but for A/Y/Y2 with both of
    // cls only A/Y is found.
    if (!adapter_->supportDeprecated()) {
        std::vector<MoBaseCPtr> found;
        adapter_->walk(ancestor, [&found, cls, pred](MoBaseCPtr const& mo) {
            if (!mo->getClassName().areEqual(cls))
                return true;
            if (pred(mo))
                found.push_back(mo);
            return false;
        });
        return found;
    }
    // Proxy path: queries every object of cls and keeps those whose parent passes
    // isAtOrBelow(ancestor) and pred. Because it tests the parent rather than walking, it has no
    // branch cut, so nested cls objects are all kept.
    return getAllMos(cls, [ancestor, pred](MoBaseCPtr const& mo) {
        return mo->getDistName().getParent().isAtOrBelow(ancestor) && pred(mo);
    });
}

std::vector<MoBaseCPtr> MaveWrapperInterface::getGrandChildMos(mave::ClassName const& cls,
                                                               mave::DistName const& ancestor) const
{
    return getGrandChildMos(cls, ancestor, &MoBaseSelectors::alwaysTrue);
}

std::vector<MoBaseCPtr> MaveWrapperInterface::getNonDeltaMosFromNp(mave::ClassName const& cls,
                                                                   mave::DistName const& np, MoPredicate pred) const
{
    // Drops any object with a DELTA class anywhere in its DistName path before pred runs; &&
    // short-circuits, so pred is never called for delta objects.
    return getGrandChildMos(cls, np, [pred](MoBaseCPtr const& mo) {
        return !DistNames::hasDistNameClassNameInPath(mo->getDistName(), classOf<mave::DELTA>()) && pred(mo);
    });
}

std::vector<MoBaseCPtr> MaveWrapperInterface::getNonDeltaMosFromNp(mave::ClassName const& cls,
                                                                   mave::DistName const& np) const
{
    return getNonDeltaMosFromNp(cls, np, &MoBaseSelectors::alwaysTrue);
}

std::vector<MoBaseCPtr> MaveWrapperInterface::getNonDeltaMosFromCurrentNp(mave::ClassName const& cls,
                                                                          MoPredicate pred) const
{
    BaseLogger<0x300001, 255> logger("MaveWrapperInterface::getNonDeltaMosFromCurrentNp(" + std::string(cls) + ")");
    // Matches BTS_L objects whose data.type is 0; moCast yields null for other classes, so those
    // fail.
    auto typeLocal = [](MoBaseCPtr const& mo) {
        auto bts = moCast<mave::MoBaseT<mave::BTS_L>>(mo);
        return bts && bts->data.type == 0;
    };
    // The first choice is a type-0 BTS_L that is also local. getUniqueMo returns null both when
    // none and when several match, so either case falls through to the looser search.
    auto local = getUniqueMo(classOf<mave::BTS_L>(),
                             [typeLocal](MoBaseCPtr const& mo) { return typeLocal(mo) && mo->isLocal(); });
    if (!local) {
        logger << oam::warning << "Could not fetch local BTS_L with type='Local'";
        // This search drops the isLocal test. If it too finds zero or several, there is no np to
        // search and the result is empty.
        local = getUniqueMo(classOf<mave::BTS_L>(), typeLocal);
        if (!local) {
            logger << oam::warning << "Could not fetch any BTS_L with type='Local'";
            return {};
        }
    }
    // The np's DistName is read from the single BTS_CONF directly under the chosen BTS_L; several
    // BTS_CONF children give null, just as none do.
    auto conf = moCast<mave::MoBaseT<mave::BTS_CONF>>(
        getUniqueChildMo(classOf<mave::BTS_CONF>(), local->getDistName()));
    // currentNpDN is optional. When it is absent or empty, an empty list is returned rather than
    // searching from an empty name.
    if (!conf || !conf->data.currentNpDN || conf->data.currentNpDN->empty())
        return {};
    return getNonDeltaMosFromNp(cls, mave::DistName(*conf->data.currentNpDN), pred);
}

std::vector<MoBaseCPtr> MaveWrapperInterface::getNonDeltaMosFromCurrentNp(mave::ClassName const& cls) const
{
    return getNonDeltaMosFromCurrentNp(cls, &MoBaseSelectors::alwaysTrue);
}

template <class Find>
MoBaseCPtr MaveWrapperInterface::unique(char const* operation, mave::ClassName const& cls, std::string const& under,
                                        Find const& find) const
{
    // find is called exactly once, and its result may hold any number of objects.
    const std::vector<MoBaseCPtr> found = find();
    if (found.size() == 1)
        return found.front();
    // Zero matches return null silently; two or more also return null but log a warning. Example:
    // 3 matches in getUniqueMo log "There are 3 <cls> managed objects found instead of unique
    // expected...".
    if (found.size() >= 2) {
        BaseLogger<0x300001, 255> logger(std::string("MaveWrapperInterface::") + operation + "()");
        logger << oam::warning << "There are " << found.size() << " " << cls << under
               << " managed objects found instead of unique expected. Consider changing your predicate";
    }
    return MoBaseCPtr();
}

MoBaseCPtr MaveWrapperInterface::getUniqueMo(mave::ClassName const& cls, MoPredicate pred) const
{
    return unique("getUniqueMo", cls, "", [&] { return getAllMos(cls, pred); });
}

MoBaseCPtr MaveWrapperInterface::getUniqueMo(mave::ClassName const& cls) const
{
    return getUniqueMo(cls, &MoBaseSelectors::alwaysTrue);
}

MoBaseCPtr MaveWrapperInterface::getUniqueChildMo(mave::ClassName const& cls, mave::DistName const& parent,
                                                  MoPredicate pred) const
{
    return unique("getUniqueChildMo", cls, "", [&] { return getChildMos(cls, parent, pred); });
}

MoBaseCPtr MaveWrapperInterface::getUniqueChildMo(mave::ClassName const& cls, mave::DistName const& parent) const
{
    return getUniqueChildMo(cls, parent, &MoBaseSelectors::alwaysTrue);
}

MoBaseCPtr MaveWrapperInterface::getUniqueGrandChildMo(mave::ClassName const& cls, mave::DistName const& ancestor,
                                                       MoPredicate pred) const
{
    return unique("getUniqueGrandChildMo", cls, "", [&] { return getGrandChildMos(cls, ancestor, pred); });
}

MoBaseCPtr MaveWrapperInterface::getUniqueGrandChildMo(mave::ClassName const& cls,
                                                       mave::DistName const& ancestor) const
{
    return getUniqueGrandChildMo(cls, ancestor, &MoBaseSelectors::alwaysTrue);
}

MoBaseCPtr MaveWrapperInterface::getNonDeltaUniqueMoFromCurrentNp(mave::ClassName const& cls, MoPredicate pred) const
{
    return unique("getNonDeltaUniqueMoFromCurrentNp", cls, "",
                  [&] { return getNonDeltaMosFromCurrentNp(cls, pred); });
}

MoBaseCPtr MaveWrapperInterface::getNonDeltaUniqueMoFromCurrentNp(mave::ClassName const& cls) const
{
    return getNonDeltaUniqueMoFromCurrentNp(cls, &MoBaseSelectors::alwaysTrue);
}

MoBaseCPtr MaveWrapperInterface::getNonDeltaUniqueMoFromNp(mave::ClassName const& cls, mave::DistName const& np,
                                                           MoPredicate pred) const
{
    // Only this variant names the place searched in its warning, as " under " followed by np's
    // string.
    return unique("getNonDeltaUniqueMoFromNp", cls, " under " + np.getString(),
                  [&] { return getNonDeltaMosFromNp(cls, np, pred); });
}

MoBaseCPtr MaveWrapperInterface::getNonDeltaUniqueMoFromNp(mave::ClassName const& cls,
                                                           mave::DistName const& np) const
{
    return getNonDeltaUniqueMoFromNp(cls, np, &MoBaseSelectors::alwaysTrue);
}

// ---------------------------------------------------------------- writes

bool MaveWrapperInterface::updateMos(std::vector<MoBaseCPtr> const& mos) const
{
    // An update is a commit with no deletions. createMos takes the same path, so creates and
    // updates are not told apart here.
    return adapter_->commit(mos, noNames);
}

bool MaveWrapperInterface::createMos(std::vector<MoBaseCPtr> const& mos) const
{
    return updateMos(mos);
}

bool MaveWrapperInterface::deleteMos(std::vector<mave::DistName> const& dns) const
{
    // A deletion is a commit with nothing to write.
    return adapter_->commit(noMos, dns);
}

bool MaveWrapperInterface::commit(std::vector<MoBaseCPtr> const& mos, std::vector<mave::DistName> const& dns) const
{
    return adapter_->commit(mos, dns);
}

bool MaveWrapperInterface::createMos(std::vector<ExecutorPair> const& pairs) const
{
    return adapter_->commit(pairs, noMos, noNames);
}

bool MaveWrapperInterface::commit(std::vector<ExecutorPair> const& pairs, std::vector<MoBaseCPtr> const& mos,
                                  std::vector<mave::DistName> const& dns) const
{
    return adapter_->commit(pairs, mos, dns);
}

bool MaveWrapperInterface::commit(std::vector<MoBaseCPtr> const& mos, std::vector<mave::DistName> const& dns,
                                  CompletionCallback callback) const
{
    // callback runs only after the adapter reports success, synchronously and always with Success.
    // On failure it is not called and false is returned.
    if (!adapter_->commit(mos, dns))
        return false;
    callback(mave::EOperationStatus_Success);
    return true;
}

bool MaveWrapperInterface::updateMos(std::vector<MoBaseCPtr> const& mos, CompletionCallback callback) const
{
    return commit(mos, noNames, callback);
}

bool MaveWrapperInterface::createMos(std::vector<MoBaseCPtr> const& mos, CompletionCallback callback) const
{
    return updateMos(mos, callback);
}

bool MaveWrapperInterface::deleteMos(std::vector<mave::DistName> const& dns, CompletionCallback callback) const
{
    return commit(noMos, dns, callback);
}

bool MaveWrapperInterface::commit(std::vector<ExecutorPair> const& pairs, std::vector<MoBaseCPtr> const& mos,
                                  std::vector<mave::DistName> const& dns, CompletionCallback callback) const
{
    // Same rule as the two-list form: the callback runs synchronously after success and never on
    // failure.
    if (!adapter_->commit(pairs, mos, dns))
        return false;
    callback(mave::EOperationStatus_Success);
    return true;
}

bool MaveWrapperInterface::createMos(std::vector<ExecutorPair> const& pairs, CompletionCallback callback) const
{
    return commit(pairs, noMos, noNames, callback);
}

bool MaveWrapperInterface::execute(MoBaseCPtr mo, CompletionCallback callback) const
{
    return adapter_->execute(mo, callback);
}

bool MaveWrapperInterface::execute(MoBaseCPtr mo) const
{
    // Passes a callback that ignores the status, so the adapter always gets a callable one.
    return execute(mo, [](mave::EOperationStatus) {});
}

// ---------------------------------------------------------------- view

void MaveWrapperInterface::expand(std::vector<mave::ClassName> const& classes,
                                  boost::optional<mave::DistName> const& root) const
{
    adapter_->expand(classes, root);
}

void MaveWrapperInterface::shrink(std::vector<mave::ClassName> const& classes,
                                  boost::optional<mave::DistName> const& root) const
{
    adapter_->shrink(classes, root);
}

MaveWrapperInterface MaveWrapperInterface::clone() const
{
    // The new facade holds whatever adapter clone() returns, and this facade is left unchanged.
    return MaveWrapperInterface(adapter_->clone());
}

MaveWrapperInterface MaveWrapperInterface::clearClone() const
{
    return MaveWrapperInterface(adapter_->clearClone());
}

std::vector<MoBaseCPtr> MaveWrapperInterface::getGraphMos() const
{
    return adapter_->getGraphMos();
}

bool MaveWrapperInterface::acquireOwnership(mave::DistName const& target, boost::shared_ptr<mave::IOwner> owner) const
{
    return adapter_->acquireOwnership(target, owner);
}

bool MaveWrapperInterface::releaseOwnership(mave::DistName const& target) const
{
    return adapter_->releaseOwnership(target);
}

std::shared_ptr<IPersistantModelService> MaveWrapperInterface::getPersistantModelService() const
{
    return adapter_->getPersistantModelService();
}

bool MaveWrapperInterface::setPersistantModelService(std::shared_ptr<mave::ModelArchiver> const& archiver,
                                                     std::vector<MoBaseCPtr> const& mos) const
{
    return adapter_->setPersistantModelService(archiver, mos);
}

// ---------------------------------------------------------------- subscriptions

std::shared_ptr<Subscription> MaveWrapperInterface::subscribeObject(std::vector<mave::ClassName> const& classes,
                                                                    NotificationCallback callback) const
{
    return std::make_shared<Subscription>(adapter_, classes, std::move(callback));
}

std::shared_ptr<Subscription> MaveWrapperInterface::fetchAndSubscribeObject(
    std::vector<mave::ClassName> const& classes, NotificationCallback callback) const
{
    // Subscribes before fetching, so a change made after the snapshot is still delivered. A change
    // landing between the two steps may reach callback both ways.
    auto subscription = subscribeObject(classes, callback);
    const auto records = prepareNotifications(classes);
    // callback is not called at all when no requested class has objects.
    if (!records.empty())
        callback(records);
    return subscription;
}

std::vector<mave::ClientUpdateNotification> MaveWrapperInterface::prepareNotifications(
    std::vector<mave::ClassName> const& classes) const
{
    std::vector<mave::ClientUpdateNotification> records;
    // One record per entry of classes, duplicates included. Each record lists every current object
    // of that class as created, both by DistName and by pointer.
    for (auto const& cls : classes) {
        mave::ClientUpdateNotification record;
        record.className = cls;
        for (auto const& mo : getAllMos(cls)) {
            record.createdDistNames.insert(mo->getDistName());
            record.createdMos.insert(mo);
        }
        // Records that report themselves empty, such as those for a class with no objects, are
        // left out.
        if (!record.empty())
            records.push_back(std::move(record));
    }
    return records;
}

std::shared_ptr<MaveWrapperInterface::FetchAndSubscribeOnce> MaveWrapperInterface::fetchAndSubscribeOnce(
    std::vector<mave::ClassName> const& classes, Precondition precondition, NotificationCallback work) const
{
    BaseLogger<0x300001, 255> logger("MaveWrapperInterface::fetchAndSubscribeOnce");
    logger << oam::debug << "Started";
    const auto records = prepareNotifications(classes);
    // precondition is asked only when the snapshot is non-empty. If it holds, work runs at once
    // with the snapshot and no subscription is made, which the caller sees as a null result.
    if (!records.empty() && precondition(records)) {
        logger << oam::debug << "Precondition is true from the beginning";
        work(records);
        logger << oam::debug << "workToDo - DONE, returning nullptr";
        return nullptr;
    }
    auto once = std::make_shared<FetchAndSubscribeOnce>();
    // The delivery lambda captures a raw pointer, not the shared_ptr, so the subscription held by
    // once does not keep once alive. The caller must keep the returned pointer for later
    // deliveries to be handled.
    FetchAndSubscribeOnce* raw = once.get();
    once->subscription_ = subscribeObject(
        classes, [raw, precondition, work](std::vector<mave::ClientUpdateNotification> const& notifications) {
            raw->callback(notifications, precondition, work);
        });
    // callback() acts only while this flag is true.
    once->subscribed_ = true;
    logger << oam::debug << "Created fetchAndSubscribeOncePtr";
    return once;
}

void MaveWrapperInterface::extendSubscription(std::shared_ptr<Subscription> const& subscription,
                                              std::vector<mave::ClassName> const& classes) const
{
    subscription->extendSubscription(classes);
}

// ---------------------------------------------------------------- fetch and subscribe once

MaveWrapperInterface::FetchAndSubscribeOnce::FetchAndSubscribeOnce() : logger_("FetchAndSubscribeOnce")
{
    logger_ << oam::debug << "Ctor: " << static_cast<void const*>(this);
}

MaveWrapperInterface::FetchAndSubscribeOnce::~FetchAndSubscribeOnce()
{
    logger_ << oam::debug << "Dtor: " << static_cast<void const*>(this) << ", subscribed_ " << subscribed_;
    // Ending the subscription here stops deliveries that would otherwise reach this object through
    // the raw pointer.
    if (subscribed_ && subscription_)
        subscription_.reset();
}

void MaveWrapperInterface::FetchAndSubscribeOnce::callback(
    std::vector<mave::ClientUpdateNotification> const& notifications, Precondition const& precondition,
    NotificationCallback const& work)
{
    logger_ << oam::debug << "Callback invoked, subscribed_ = " << subscribed_ << ", "
            << static_cast<void const*>(this);
    // After the first successful run the flag is false, so later deliveries do nothing.
    if (!subscribed_)
        return;
    // A failing precondition keeps the subscription and the next delivery is checked again. Only
    // the delivered notifications are tested here, not the full current state as in the first
    // fetch.
    if (!precondition(notifications))
        return;
    work(notifications);
    if (subscription_) {
        // Ends the subscription whose delivery is running: the model allows that, and
        // only this object is touched afterwards.
        subscription_.reset();
        // Cleared together with the reset, so any later delivery returns at the first check.
        subscribed_ = false;
    }
}

} // namespace mavewrapper
} // namespace oamtoolkit
