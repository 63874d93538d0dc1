/*
 * Keeps the in-memory tree of MOs keyed by DistName, indexed by each node's children and their
 * instance numbers, by top-level names and by class. A commit is validated, gives unnamed MOs free
 * instance numbers, and applies writes parents first and then deletes. It then queues
 * notifications for local subscriptions on the event loop and, for View and Proxy origins,
 * broadcasts the changes to peers in parts. Operations go to the nearest ancestor with a local or
 * remote executor, and ownership of MOs is held per view. attach() needs the Model to be owned by
 * a shared_ptr; detach() clears every table and turns posting, subscribing and executing into
 * no-ops.
 */
#include "Model.h"

#include "mave/ClassRegistry.h"
#include "mave/Fixture.h"
#include "mave/detail/LoggerStream.h"

#include "oam/detail/EventLoop.h"

#include <algorithm>

namespace mave {
namespace detail {

// The level is cast straight to the severity enum, so a value outside the known levels is logged
// as Error by LoggerStream. Every line is tagged "ServiceDeployment".
void logLine(unsigned level, std::string const& text, char const* file, unsigned line)
{
    LoggerStream(static_cast<EUlmoSysLogSeverityLevel>(level), "Mave", file, line, "ServiceDeployment")
            .stream()
        << text;
}

std::string messageText(nlohmann::json const& j, int indent)
{
    // Texts of our own MOs may hold bytes that are not UTF-8: replaced, instead of the
    // dump throwing after the change it reports was made.
    return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---------------------------------------------------------------- scope

bool Scope::sees(ClassName const& className, DistName const& dn) const
{
    // A class is visible either everywhere or below one of its roots. The loop climbs from dn's
    // own node through its parents and compares node pointers, so a root also sees itself. For
    // example, with root A-1, the name A-1/B-2 meets B-2's node and then A-1's node, which is in
    // roots.
    auto it = classes.find(className);
    if (it == classes.end())
        return false;
    if (it->second.everywhere)
        return true;
    auto const& roots = it->second.roots;
    if (roots.empty())
        return false;
    for (auto const* r = dn.data().get(); r; r = r->parent.get())
        if (roots.count(r))
            return true;
    return false;
}

void Scope::expand(std::vector<ClassName> const& names, boost::optional<DistName> const& root)
{
    // Empty class names are skipped. Without a root the class becomes visible everywhere;
    // otherwise the root is added.
    for (auto const& name : names) {
        if (name.empty())
            continue;
        auto& entry = classes[name];
        if (!root)
            entry.everywhere = true;
        else
            entry.roots.emplace(root->data().get(), *root);
    }
}

void Scope::shrink(std::vector<ClassName> const& names, boost::optional<DistName> const& root)
{
    // Without a root, only the everywhere flag is cleared and the roots stay. An entry is removed
    // once it has neither the flag nor any root.
    for (auto const& name : names) {
        auto it = classes.find(name);
        if (it == classes.end())
            continue;
        if (!root)
            it->second.everywhere = false;
        else
            it->second.roots.erase(root->data().get());
        if (!it->second.everywhere && it->second.roots.empty())
            classes.erase(it);
    }
}

// ---------------------------------------------------------------- life

Model::Model(oam::detail::EventLoop* loop, oam::tolk::CommunicationPoint* point, std::uint32_t address,
             ServiceDeployment::Settings settings, std::uint32_t count, Filter filter)
    : loop_(loop), point_(point), address_(address), settings_(settings), count_(count), filter_(std::move(filter))
{
    // Sparse buckets: a lookup in a large store then seldom walks past other MOs' nodes,
    // which keeps the cost of a commit flat in the store's size.
    nodes_.max_load_factor(0.25f);
}

Model::~Model() = default;

// Both hooks hold only a weak pointer, so the loop and the point never keep the Model alive.
// shared_from_this() requires that a shared_ptr already owns it. Without a loop, nothing is
// registered.
void Model::attach()
{
    if (!loop_)
        return;
    std::weak_ptr<Model> weak = shared_from_this();
    finishHook_ = loop_->atFinish([weak] {
        if (auto model = weak.lock())
            model->detach();
    });
    if (point_)
        connectionObserver_ = point_->observeConnections([weak](oam::tolk::ConnectionId id, bool up) {
            if (auto model = weak.lock())
                model->connectionChanged(id, up);
        });
}

void Model::detach()
{
    if (loop_ && finishHook_)
        loop_->cancelFinish(finishHook_);
    if (point_ && connectionObserver_)
        point_->unobserveConnections(connectionObserver_);
    // With these nulled, post, subscribe and execute do nothing from now on.
    loop_ = nullptr;
    point_ = nullptr;
    finishHook_ = connectionObserver_ = 0;
    // Moved out first: dropping a callback may release views that unsubscribe here.
    auto subscriptions = std::move(subscriptions_);
    // A moved-from container is valid but unspecified; clear() makes the member surely empty.
    subscriptions_.clear();
    subscribersByClass_.clear();
    handlerSubscriptions_.clear();
    auto pending = std::move(pendingExecutions_);
    pendingExecutions_.clear();
    remoteExecutors_.clear();
    // The moved-out callbacks are destroyed only here, after every table is empty, so one that
    // re-enters unsubscribe finds nothing to change.
    subscriptions.clear();
    pending.clear();
}

void Model::post(std::function<void()> job)
{
    if (loop_)
        loop_->post(std::move(job));
}

void Model::connectionChanged(oam::tolk::ConnectionId connection, bool up)
{
    // Only a lost connection matters. Its remote executors are forgotten, and each execution
    // pending on it is failed.
    if (up)
        return;
    for (auto it = remoteExecutors_.begin(); it != remoteExecutors_.end();)
        it = it->second == connection ? remoteExecutors_.erase(it) : std::next(it);
    // Executions waiting on the peer that left end now, as failed.
    std::vector<std::function<void(EOperationStatus)>> orphans;
    for (auto it = pendingExecutions_.begin(); it != pendingExecutions_.end();) {
        if (it->second.connection == connection) {
            orphans.push_back(std::move(it->second.callback));
            it = pendingExecutions_.erase(it);
        } else {
            ++it;
        }
    }
    // The callbacks are called only after pendingExecutions_ is updated, so a callback that
    // re-enters execute or operationExecuted sees consistent tables.
    for (auto& callback : orphans)
        oam::detail::guarded("execution callback", [&] { callback(EOperationStatus_PeerGone); });
}

// ---------------------------------------------------------------- store

storage::MoBaseCPtr Model::get(DistName const& dn) const
{
    auto it = nodes_.find(dn);
    // An absent name gives a null pointer.
    return it == nodes_.end() ? storage::MoBaseCPtr() : it->second.mo;
}

void Model::forEachOfClass(ClassName const& className, std::function<bool(storage::MoBaseCPtr const&)> const& f) const
{
    auto it = byClass_.find(className);
    if (it == byClass_.end())
        return;
    // Collected first: `f` may commit, which changes the sets iterated here.
    std::vector<storage::MoBaseCPtr> mos;
    mos.reserve(it->second.size());
    for (auto const& dn : it->second) {
        auto node = nodes_.find(dn);
        if (node != nodes_.end())
            mos.push_back(node->second.mo);
    }
    // The visitor returns false to stop. Names whose node is gone are skipped when collected.
    for (auto const& mo : mos)
        if (!f(mo))
            return;
}

void Model::forEachInOrder(std::function<void(storage::MoBaseCPtr const&)> const& f) const
{
    // Preorder: each MO comes before its children, and siblings come in the order of the children
    // set.
    std::function<void(DistName const&)> visit = [&](DistName const& dn) {
        auto it = nodes_.find(dn);
        if (it == nodes_.end())
            return;
        f(it->second.mo);
        for (auto const& child : it->second.children)
            visit(child);
    };
    // Depth first in name order is name order: a parent's text is a prefix of its
    // children's, and "/" sorts below every character of a class name.
    for (auto const& top : topLevel_)
        visit(top);
}

void Model::walk(DistName const& root, std::function<bool(storage::MoBaseCPtr const&)> const& f) const
{
    // The visitor may commit: nothing of the store is held across its call. Below an MO
    // the walk takes the children it has when the visitor returns, and passes over
    // those deleted before their turn.
    auto it = nodes_.find(root);
    if (it == nodes_.end())
        return;
    const storage::MoBaseCPtr mo = it->second.mo;
    if (!f(mo))
        return;
    // Looked up again because the visitor may have erased this node, or made nodes_ rehash and
    // invalidate the iterator.
    it = nodes_.find(root);
    if (it == nodes_.end())
        return;
    const std::vector<DistName> children(it->second.children.begin(), it->second.children.end());
    for (auto const& child : children)
        walk(child, f);
}

// Gives each unnamed write, whose distName holds its parent, a free instance number among its
// class's siblings. names is filled per index of writes; a named write keeps an empty DistName. On
// failure, error names the MO's index and nothing has been changed.
bool Model::nameUnique(CommitRequest const& request, std::vector<std::size_t> const& order,
                       std::vector<DistName>& names, std::string& error) const
{
    // Per parent and class of the unique MOs: the numbers in the store, those the commit
    // writes by name or has given, and the highest written so far in the commit's order.
    struct Numbers {
        InstanceNumbers const* stored = nullptr;
        InstanceNumbers taken;
        std::uint32_t highestSoFar = 0;
        bool any = false;          // the store or the commit so far has one
        // No number below it is free: numbers are only taken while a commit is named,
        // so the search for the lowest free one goes on from where it last stopped.
        std::uint64_t lowestFree = 1;

        std::uint64_t freeFrom(std::uint64_t from) const
        {
            // The two sets are asked in turn until neither moves the number. For example, with
            // stored {1,2}, taken {3} and a start of 1: stored gives 3, taken gives 4; then both
            // give 4, so 4 is returned.
            for (;;) {
                const std::uint64_t notStored = stored ? stored->freeFrom(from) : from;
                const std::uint64_t free = taken.freeFrom(notStored);
                if (free == notStored)
                    return free;
                from = free;
            }
        }
    };
    std::map<std::pair<DistName, ClassName>, Numbers> numbers;
    // Only groups with an unnamed MO are tracked, and emplace merges siblings of the same parent
    // and class into one group.
    for (auto const& mo : request.writes)
        if (!mo->named)
            numbers.emplace(std::make_pair(*mo->distName, mo->getClassName()), Numbers{});
    if (numbers.empty())
        return true;
    for (auto& entry : numbers) {
        auto& n = entry.second;
        auto parent = nodes_.find(entry.first.first);
        // A parent that is not stored yet (it is created in this commit) or that has no child of
        // this class has nothing stored, so numbering starts at 1.
        if (parent == nodes_.end())
            continue;
        auto stored = parent->second.childNumbers.find(entry.first.second);
        if (stored == parent->second.childNumbers.end())
            continue;
        n.stored = &stored->second;
        n.any = !n.stored->empty();
        n.highestSoFar = n.stored->highest();
    }
    // Named writes in a tracked group reserve their numbers before any assignment, even those
    // later in the order. An unnamed sibling therefore never gets a number that the commit writes
    // by name.
    for (auto const& mo : request.writes)
        if (mo->named) {
            auto it = numbers.find(std::make_pair(mo->distName->getParent(), mo->getClassName()));
            if (it != numbers.end())
                it->second.taken.insert(mo->distName->getInstanceId());
        }
    names.assign(request.writes.size(), DistName());
    for (std::size_t i : order) {
        auto const& mo = request.writes[i];
        const bool named = mo->named;
        const DistName parent = named ? mo->distName->getParent() : *mo->distName;
        auto it = numbers.find(std::make_pair(parent, mo->getClassName()));
        if (it == numbers.end())
            continue;
        auto& n = it->second;
        if (named) {
            // A named write passed in the order lifts the base for later unnamed siblings. With
            // stored highest 4, the order "X-7, unnamed" gives the unnamed MO 8, while "unnamed,
            // X-7" gives it 5.
            n.highestSoFar = std::max(n.highestSoFar, mo->distName->getInstanceId());
            n.any = true;
            continue;
        }
        // The highest number so far + 1, or after a wrap the smallest free one; a number
        // that the store or this commit holds is passed over.
        std::uint64_t id = n.freeFrom(n.any ? std::uint64_t(n.highestSoFar) + 1 : 1);
        if (id == InstanceNumbers::none) {
            id = n.freeFrom(n.lowestFree);
            n.lowestFree = id;
        }
        if (id == InstanceNumbers::none) {
            error = "MO " + std::to_string(i) + ": no free instance number under " + parent.getString();
            return false;
        }
        // Under a parent of the deepest or nearly the longest name there is no valid one:
        // such an MO would be stored under an invalid name, outside the tree.
        const std::string text = parent.getString() + "/" + std::string(mo->getClassName()) + "-" + std::to_string(id);
        if (parent.depth() >= DistName::maxDepth || text.size() > DistName::maxLength || !DistName(text).isValid()) {
            error = "MO " + std::to_string(i) + ": a " + std::string(mo->getClassName()) + " under " +
                    parent.getString() + " would get an invalid name (a name has at most " +
                    std::to_string(DistName::maxDepth) + " steps and " + std::to_string(DistName::maxLength) +
                    " characters)";
            return false;
        }
        // For example, parent A-1, class B and number 3 give A-1/B-3.
        names[i] = DistName(text);
        n.taken.insert(static_cast<std::uint32_t>(id));
        n.highestSoFar = std::max(n.highestSoFar, static_cast<std::uint32_t>(id));
        n.any = true;
    }
    return true;
}

bool Model::validate(CommitRequest const& request, std::string& error, Error& code) const
{
    // Refused stays the code unless a check sets another. The first failing check fills error and
    // ends validation.
    code = Error::Refused;
    std::set<DistName> written;
    // Only named writes count as parents written by this commit, since unnamed ones have no name
    // yet.
    for (auto const& mo : request.writes)
        if (mo && mo->named && mo->distName)
            written.insert(*mo->distName);
    std::size_t i = 0;
    for (auto const& mo : request.writes) {
        const std::string where = "MO " + std::to_string(i++) + ": ";
        if (!mo) {
            error = where + "null MO";
            return false;
        }
        if (!mo->distName || !mo->distName->isValid()) {
            error = where + (mo->named ? "invalid name \"" : "invalid parent name \"") +
                    (mo->distName ? mo->distName->getString() : std::string()) + "\"";
            return false;
        }
        DistName parent;
        if (mo->named) {
            auto const& dn = *mo->distName;
            if (dn.getClassName() != mo->getClassName()) {
                error = where + "name " + dn.getString() + " is not of class " + std::string(mo->getClassName());
                return false;
            }
            // The store is searched only when one of the two flags needs the answer.
            const bool exists = (request.requireNew || request.requireExisting) && nodes_.count(dn) != 0;
            if (request.requireNew && exists) {
                error = where + dn.getString() + " exists already";
                code = Error::Exists;
                return false;
            }
            if (request.requireExisting && !exists) {
                error = where + dn.getString() + " does not exist";
                code = Error::NotFound;
                return false;
            }
            parent = dn.getParent();
        } else {
            if (request.requireExisting) {
                error = where + "unnamed MO cannot be updated";
                code = Error::NotFound;
                return false;
            }
            parent = *mo->distName;
        }
        // An empty parent means a top-level MO. A parent counts when it is stored or written by
        // name in this commit; commit's depth order then puts it first.
        if (!parent.empty() && !nodes_.count(parent) && !written.count(parent)) {
            error = where + "parent " + parent.getString() + " does not exist";
            code = Error::NotFound;
            return false;
        }
    }
    // Deleting a name that is not stored is not an error: removeSubtree ignores it.
    for (auto const& dn : request.deletes) {
        if (!dn.isValid()) {
            error = "cannot delete invalid name \"" + dn.getString() + "\"";
            return false;
        }
    }
    // The veto is asked only for local origins; writes from peers and loads are never vetoed.
    if (veto_ && (request.origin == Origin::View || request.origin == Origin::Proxy) &&
        veto_(request.writes, request.deletes)) {
        error = "refused";
        return false;
    }
    return true;
}

void Model::put(DistName const& dn, storage::MoBaseCPtr const& mo, std::map<DistName, Change>& changes)
{
    auto placed = nodes_.try_emplace(dn);
    if (!placed.second) {
        // emplace keeps the before value recorded earlier in this commit, so writing one name
        // twice still reports its state from before the commit.
        auto change = changes.emplace(dn, Change{placed.first->second.mo, nullptr}).first;
        change->second.after = mo;
        placed.first->second.mo = mo;
        return;
    }
    changes.emplace(dn, Change{}).first->second.after = mo;
    placed.first->second.mo = mo;
    const DistName parent = dn.getParent();
    if (parent.empty()) {
        topLevel_.insert(dn);
    } else {
        // The parent is already a node here, because validate required it and commit writes
        // parents before children.
        auto& above = nodes_[parent];
        above.children.insert(dn);
        above.childNumbers[dn.getClassName()].insert(dn.getInstanceId());
    }
    byClass_[dn.getClassName()].insert(dn);
}

void Model::removeSubtree(DistName const& dn, std::map<DistName, Change>& changes)
{
    auto it = nodes_.find(dn);
    if (it == nodes_.end())
        return;
    // Children are removed first, so each descendant gets its own change and the indexes shrink
    // from the leaves up. The copy is needed because the recursion erases from the children set.
    if (!it->second.children.empty()) {
        const std::vector<DistName> children(it->second.children.begin(), it->second.children.end());
        for (auto const& child : children)
            removeSubtree(child, changes);
        it = nodes_.find(dn);
    }
    // If this commit created the MO, its before value stays null and it ends with before and after
    // both null. Notification and publishing skip such a change.
    auto change = changes.emplace(dn, Change{it->second.mo, nullptr}).first;
    change->second.after = nullptr;
    const DistName parent = dn.getParent();
    if (parent.empty()) {
        topLevel_.erase(dn);
    } else if (auto p = nodes_.find(parent); p != nodes_.end()) {
        p->second.children.erase(dn);
        auto numbers = p->second.childNumbers.find(dn.getClassName());
        if (numbers != p->second.childNumbers.end()) {
            numbers->second.erase(dn.getInstanceId());
            if (numbers->second.empty())
                p->second.childNumbers.erase(numbers);
        }
    }
    auto cls = byClass_.find(dn.getClassName());
    if (cls != byClass_.end()) {
        cls->second.erase(dn);
        if (cls->second.empty())
            byClass_.erase(cls);
    }
    nodes_.erase(it);
    // The flag lives in the name's shared data, so any MoBase still holding this name reports
    // isLocal() as false afterwards.
    dn.data()->local.store(false, std::memory_order_relaxed);
    auto owned = owners_.find(dn);
    if (owned != owners_.end()) {
        auto owner = owned->second.second;
        owners_.erase(owned);
        // The owner is told later, on the loop and not inside the commit. Without a loop, it is
        // never told.
        if (owner)
            post([owner, dn] { owner->ownershipLost(dn); });
    }
}

bool Model::commit(CommitRequest const& request, std::string& error, Error* codeOut)
{
    Error code = Error::Refused;
    // Steps: validate, sort writes by depth, name the unnamed, apply the writes, apply the
    // deletes, number the commit, notify, and for View and Proxy origins publish. Until naming
    // succeeds, nothing is changed.
    if (!validate(request, error, code)) {
        if (codeOut)
            *codeOut = code;
        return false;
    }
    std::map<DistName, Change> changes;
    std::vector<DistName> executorNames;
    // Parents before children, else in the order given.
    std::vector<std::size_t> order(request.writes.size());
    std::vector<std::size_t> depth(request.writes.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
        auto const& mo = request.writes[i];
        // An unnamed MO sits one level below the parent its distName holds. So unnamed under A-1
        // and named A-1/B-2 are at equal depth, and stable_sort keeps their given order.
        depth[i] = mo->distName->depth() + (mo->named ? 0 : 1);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return depth[a] < depth[b]; });
    std::vector<DistName> uniqueNames;
    if (!nameUnique(request, order, uniqueNames, error)) {
        if (codeOut)
            *codeOut = Error::Refused;
        return false;
    }
    for (std::size_t i : order) {
        auto const& mo = request.writes[i];
        if (!mo->named) {
            // Named in place: the committer reads its MO's new name back.
            auto* editable = const_cast<storage::MoBase*>(mo.get());
            editable->distName = uniqueNames[i];
            editable->named = true;
        }
        DistName const& dn = *mo->distName;
        const bool fromOutside = request.origin == Origin::Peer || request.origin == Origin::Load;
        const boost::optional<bool> local = i < request.local.size() ? request.local[i] : boost::none;
        // An update that does not say keeps the flag.
        const bool setLocal = fromOutside && (local || !nodes_.count(dn));
        put(dn, mo, changes);
        if (setLocal)
            dn.data()->local.store(local.value_or(false), std::memory_order_relaxed);
        if (i < request.executors.size() && request.executors[i]) {
            // Only broadcast when the commit is local and executions are served.
            nodes_[dn].executor = request.executors[i];
            executorNames.push_back(dn);
        }
    }
    for (auto const& dn : request.deletes)
        removeSubtree(dn, changes);

    // Every successful commit takes a number, including peer and load ones, so published commit
    // numbers can skip values.
    const std::uint64_t sequence = ++commitSequence_;
    notify(changes);
    if (request.origin == Origin::View || request.origin == Origin::Proxy) {
        publish(changes, sequence);
        if (point_ && settings_.serveExecutions)
            for (auto const& dn : executorNames)
                point_->broadcast(ServiceDeployment::IMExecutorRegistered,
                                  nlohmann::json{{"dn", dn.getString()}}.dump());
    }
    return true;
}

// ---------------------------------------------------------------- deliveries

void Model::notify(std::map<DistName, Change> const& changes)
{
    // Nothing runs without a loop, because delivery is always posted. Callbacks therefore never
    // run inside commit().
    if (subscriptions_.empty() || changes.empty() || !loop_)
        return;
    // Per subscription, per class: the notification being built.
    std::map<std::uint64_t, std::map<ClassName, ClientUpdateNotification>> building;
    for (auto const& entry : changes) {
        DistName const& dn = entry.first;
        Change const& change = entry.second;
        if (!change.before && !change.after)
            continue;  // made and deleted in one commit
        const ClassName cls = dn.getClassName();
        auto subscribers = subscribersByClass_.find(cls);
        if (subscribers == subscribersByClass_.end())
            continue;
        for (auto id : subscribers->second) {
            auto const& subscription = subscriptions_.at(id);
            // A subscription without a scope sees every MO of its classes.
            if (subscription.scope && !subscription.scope->sees(cls, dn))
                continue;
            auto& note = building[id][cls];
            note.className = cls;
            if (!change.before) {
                note.createdDistNames.insert(dn);
                note.createdMos.insert(change.after);
            } else if (change.after) {
                note.updatedDistNames.insert(dn);
                note.updatedMos.insert(change.after);
            } else {
                note.deletedDistNames.insert(dn);
            }
        }
    }
    if (building.empty())
        return;
    auto delivery = std::make_shared<Delivery>();
    for (auto& perSubscription : building) {
        std::vector<ClientUpdateNotification> notes;
        // Notes follow the subscription's own class order, not name order.
        for (auto const& cls : subscriptions_.at(perSubscription.first).classes) {
            auto it = perSubscription.second.find(cls);
            if (it != perSubscription.second.end())
                notes.push_back(std::move(it->second));
        }
        delivery->emplace_back(perSubscription.first, std::move(notes));
    }
    // The weak pointer lets a Model destroyed before the job runs skip the delivery.
    std::weak_ptr<Model> weak = shared_from_this();
    loop_->post([weak, delivery] {
        if (auto model = weak.lock())
            model->deliver(*delivery);
    });
}

void Model::deliver(Delivery const& delivery)
{
    for (auto const& entry : delivery) {
        // Looked up before each call: an earlier callback may have ended this one.
        auto it = subscriptions_.find(entry.first);
        if (it == subscriptions_.end())
            continue;
        // Copies keep the callback or handler alive through the call, even if it unsubscribes
        // itself.
        auto callback = it->second.callback;
        auto handler = it->second.handler;
        oam::detail::guarded("subscription callback", [&] {
            if (callback)
                (*callback)(entry.second);
            else if (handler)
                handler->handle(entry.second);
        });
    }
}

void Model::publish(std::map<DistName, Change> const& changes, std::uint64_t sequence)
{
    // Nothing is built when publishing is off, there is no point, or no peer is connected.
    if (!point_ || !settings_.publishCommits || point_->connectionCount() == 0)
        return;
    // The sections in the order of the message's keys.
    enum Section { Created, Deleted, Updated };
    struct Item {
        Section section;
        std::string text;   // the item as JSON
    };
    std::vector<Item> items;
    // A part is {"commit":C,"created":[..],"deleted":[..],"part":P,"parts":N,"updated":[..]}:
    // its items, a comma each at most, and this much for the rest (three numbers of at
    // most 20 digits).
    constexpr std::size_t envelope = 128;
    constexpr std::size_t maxPayload = oam::tolk::CommunicationPoint::maxPayload;
    for (auto const& entry : changes) {
        Change const& change = entry.second;
        if (!change.before && !change.after)
            continue;
        if (filter_.unpublished.count(entry.first.getClassName()))
            continue;
        // A deleted MO is sent as its name as a JSON string; created and updated ones as the
        // encoded MO.
        Item item{!change.after ? Deleted : change.before ? Updated : Created,
                  !change.after ? nlohmann::json(entry.first.getString()).dump() : messageText(encodeMo(*change.after))};
        // An item too large for a message, even alone, is dropped with an error, so every part
        // below fits.
        if (envelope + item.text.size() + 1 > maxPayload) {
            logLine(EUlmoSysLogSeverityLevel_Error, "change of " + entry.first.getString() + " not published: " +
                                                        std::to_string(item.text.size()) +
                                                        " bytes do not fit in a message");
            continue;
        }
        items.push_back(std::move(item));
    }
    if (items.empty())
        return;
    // Parts of at most count_ changes (0: no limit) and at most one message long.
    std::vector<std::size_t> starts{0};
    std::size_t length = envelope;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::size_t size = items[i].text.size() + 1;
        // The check i > starts.back() keeps at least one item per part. With count_ = 2 and five
        // small items, starts becomes {0,2,4}: three parts numbered 1 to 3. Each item counts one
        // byte for a comma.
        if (i > starts.back() && ((count_ != 0 && i - starts.back() >= count_) || length + size > maxPayload)) {
            starts.push_back(i);
            length = envelope;
        }
        length += size;
    }
    const std::size_t parts = starts.size();
    for (std::size_t part = 0; part < parts; ++part) {
        const std::size_t end = part + 1 < parts ? starts[part + 1] : items.size();
        std::string sections[3];
        for (std::size_t i = starts[part]; i < end; ++i) {
            // The enum values are the array's indices.
            std::string& section = sections[items[i].section];
            if (!section.empty())
                section += ',';
            section += items[i].text;
        }
        const std::string message = "{\"commit\":" + std::to_string(sequence) + ",\"created\":[" + sections[Created] +
                                    "],\"deleted\":[" + sections[Deleted] + "],\"part\":" + std::to_string(part + 1) +
                                    ",\"parts\":" + std::to_string(parts) + ",\"updated\":[" + sections[Updated] + "]}";
        point_->broadcast(ServiceDeployment::IMUpdateNotification, message);
    }
}

// ---------------------------------------------------------------- views

std::uint64_t Model::addView()
{
    const std::uint64_t id = nextView_++;
    views_.insert(id);
    return id;
}

// Ends every subscription of the view and drops its ownerships without calling ownershipLost. The
// dropped callbacks die at the end of the function, after the tables are consistent.
void Model::removeView(std::uint64_t view)
{
    views_.erase(view);
    std::vector<Subscription> dropped;
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
        if (it->second.view == view) {
            index({it->first}, it->second.classes, false);
            dropped.push_back(std::move(it->second));
            it = subscriptions_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = owners_.begin(); it != owners_.end();)
        it = it->second.first == view ? owners_.erase(it) : std::next(it);
}

// Each list stays sorted and free of duplicates, since an id is inserted at its upper_bound only
// when absent. An emptied list is erased, so notify skips its class.
void Model::index(std::vector<std::uint64_t> const& ids, std::vector<ClassName> const& classes, bool add)
{
    for (auto const& cls : classes) {
        auto& list = subscribersByClass_[cls];
        for (auto id : ids) {
            if (add) {
                if (std::find(list.begin(), list.end(), id) == list.end())
                    list.insert(std::upper_bound(list.begin(), list.end(), id), id);
            } else {
                list.erase(std::remove(list.begin(), list.end(), id), list.end());
            }
        }
        if (list.empty())
            subscribersByClass_.erase(cls);
    }
}

SubscriptionId Model::subscribe(std::uint64_t view, std::shared_ptr<Scope const> scope,
                                std::vector<ClassName> const& classes, NotificationCallback callback)
{
    // Without a loop, an empty SubscriptionId is returned and nothing is registered. Empty and
    // repeated class names are dropped.
    if (!loop_)
        return SubscriptionId{};
    Subscription subscription;
    subscription.view = view;
    for (auto const& cls : classes)
        if (!cls.empty() && std::find(subscription.classes.begin(), subscription.classes.end(), cls) ==
                                subscription.classes.end())
            subscription.classes.push_back(cls);
    subscription.scope = std::move(scope);
    // Held through a shared_ptr so that deliver() can copy it cheaply and keep it alive during the
    // call.
    subscription.callback = std::make_shared<NotificationCallback>(std::move(callback));
    const std::uint64_t id = nextSubscription_++;
    index({id}, subscription.classes, true);
    subscriptions_.emplace(id, std::move(subscription));
    return SubscriptionId{id};
}

bool Model::unsubscribe(std::uint64_t view, SubscriptionId id)
{
    auto it = subscriptions_.find(id.value);
    // Only the view that made a subscription can end it.
    if (it == subscriptions_.end() || it->second.view != view)
        return false;
    index({id.value}, it->second.classes, false);
    // The callback is released after the table is consistent: releasing it may run
    // destructors that call back in here.
    auto dropped = std::move(it->second);
    subscriptions_.erase(it);
    return true;
}

void Model::subscribeHandler(boost::shared_ptr<IUpdateNotificationHandler> const& handler,
                             std::vector<ClassName> const& classes)
{
    if (!handler || !loop_)
        return;
    // A handler has one subscription, keyed by its raw pointer. A second call only adds classes it
    // did not have yet. Handler subscriptions have no scope, so they see every MO of their
    // classes.
    auto known = handlerSubscriptions_.find(handler.get());
    if (known != handlerSubscriptions_.end()) {
        auto& subscription = subscriptions_.at(known->second);
        std::vector<ClassName> added;
        for (auto const& cls : classes)
            if (!cls.empty() && std::find(subscription.classes.begin(), subscription.classes.end(), cls) ==
                                    subscription.classes.end()) {
                subscription.classes.push_back(cls);
                added.push_back(cls);
            }
        index({known->second}, added, true);
        return;
    }
    Subscription subscription;
    subscription.handler = handler;
    for (auto const& cls : classes)
        if (!cls.empty() && std::find(subscription.classes.begin(), subscription.classes.end(), cls) ==
                                subscription.classes.end())
            subscription.classes.push_back(cls);
    const std::uint64_t id = nextSubscription_++;
    index({id}, subscription.classes, true);
    subscriptions_.emplace(id, std::move(subscription));
    handlerSubscriptions_[handler.get()] = id;
}

void Model::unsubscribeHandler(boost::shared_ptr<IUpdateNotificationHandler> const& handler)
{
    auto known = handlerSubscriptions_.find(handler.get());
    if (known == handlerSubscriptions_.end())
        return;
    const std::uint64_t id = known->second;
    // Erased from the handler map first, so a destructor run by the dropped subscription finds no
    // entry.
    handlerSubscriptions_.erase(known);
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end())
        return;
    index({id}, it->second.classes, false);
    auto dropped = std::move(it->second);
    subscriptions_.erase(it);
}

// ---------------------------------------------------------------- executions, ownership

bool Model::execute(storage::MoBaseCPtr const& operation, std::function<void(EOperationStatus)> callback)
{
    if (!operation || !operation->distName || !loop_)
        return false;
    // Climbs from the operation's own name through its ancestors, so the nearest executor wins. At
    // each level a local executor is tried before a remote one. For example, OP-3 under A-1/B-2
    // with an executor at A-1 is handled there, after two steps up.
    for (DistName dn = *operation->distName; !dn.empty(); dn = dn.getParent()) {
        auto node = nodes_.find(dn);
        if (node != nodes_.end() && node->second.executor) {
            auto executor = node->second.executor;
            std::weak_ptr<Model> weak = shared_from_this();
            // The callback runs later on the loop, never inside execute().
            auto done = [weak, callback](EOperationStatus status) {
                if (auto model = weak.lock())
                    model->post([callback, status] {
                        if (callback)
                            callback(status);
                    });
            };
            oam::detail::guarded("executor", [&] { executor->execute(operation, done); });
            return true;
        }
        auto remote = remoteExecutors_.find(dn);
        if (remote != remoteExecutors_.end() && point_) {
            const std::uint64_t id = nextExecution_++;
            nlohmann::json message = {{"id", id}, {"mo", encodeMo(*operation)}};
            // If the send fails, the callback is dropped unused and false is returned. If no
            // executor is found, the callback is never called.
            if (!point_->send(remote->second, ServiceDeployment::IMExecutionRequest, messageText(message)))
                return false;
            // It stays pending until operationExecuted() gets this id or the connection goes down.
            pendingExecutions_[id] = PendingExecution{std::move(callback), remote->second};
            return true;
        }
    }
    return false;
}

void Model::registerRemoteExecutor(DistName const& dn, oam::tolk::ConnectionId connection)
{
    remoteExecutors_[dn] = connection;
}

void Model::operationExecuted(std::uint64_t id, EOperationStatus status)
{
    auto it = pendingExecutions_.find(id);
    if (it == pendingExecutions_.end()) {
        logLine(EUlmoSysLogSeverityLevel_Warning, "operation result for unknown execution " + std::to_string(id));
        return;
    }
    // Removed from the table before the call, so a callback that re-enters sees the execution as
    // finished.
    auto callback = std::move(it->second.callback);
    pendingExecutions_.erase(it);
    if (callback)
        oam::detail::guarded("execution callback", [&] { callback(status); });
}

// Only local executors are tried, so a peer's request is never forwarded to another peer. reply
// may be called before this returns.
void Model::executeForPeer(storage::MoBaseCPtr const& operation, std::function<void(EOperationStatus)> reply)
{
    for (DistName dn = operation->distName ? *operation->distName : DistName(); !dn.empty(); dn = dn.getParent()) {
        auto node = nodes_.find(dn);
        if (node != nodes_.end() && node->second.executor) {
            auto executor = node->second.executor;
            oam::detail::guarded("executor", [&] { executor->execute(operation, reply); });
            return;
        }
    }
    reply(EOperationStatus_NoExecutor);
}

bool Model::acquireOwnership(std::uint64_t view, DistName const& target, boost::shared_ptr<IOwner> owner)
{
    // Only stored MOs can be owned. The same view with the same owner can acquire again; any other
    // view or owner is refused.
    if (!nodes_.count(target))
        return false;
    auto it = owners_.find(target);
    if (it != owners_.end() && (it->second.first != view || it->second.second != owner))
        return false;
    owners_[target] = {view, std::move(owner)};
    return true;
}

bool Model::releaseOwnership(std::uint64_t view, DistName const& target)
{
    // Only the holding view can release, and the owner is not told.
    auto it = owners_.find(target);
    if (it == owners_.end() || it->second.first != view)
        return false;
    owners_.erase(it);
    return true;
}

} // namespace detail
} // namespace mave
