/*
 * Declares ImViewImpl, the ImView that pairs a shared Model with one Scope and filters reads
 * through it, and ViewFactory, which hands out such views over a single model.
 */
#pragma once

#include "Model.h"

namespace mave {
namespace detail {

// A view: its own scope over the shared model. It keeps the model alive, so a view that
// outlives its deployment (held by a queued job at the end of a program) stays safe.
class ImViewImpl : public ImView {
public:
    ImViewImpl(std::shared_ptr<Model> model, std::shared_ptr<Scope> scope);
    ~ImViewImpl() override;

    storage::MoBaseCPtr getMo(DistName const& dn) const override;
    std::vector<storage::MoBaseCPtr> find(ClassName const& className, MoPredicate const& predicate) const override;
    std::vector<storage::MoBaseCPtr> getMos(std::vector<DistName> const& dns) const override;
    void walk(DistName const& root, MoVisitor const& visitor) const override;
    std::vector<storage::MoBaseCPtr> getGraphMos() const override;
    bool commit(std::vector<storage::MoBaseCPtr> const& mos, std::vector<DistName> const& dns) override;
    bool commit(std::vector<ExecutorPair> const& pairs, std::vector<storage::MoBaseCPtr> const& mos,
                std::vector<DistName> const& dns) override;
    bool execute(storage::MoBaseCPtr const& operation, std::function<void(EOperationStatus)> callback) override;
    SubscriptionId subscribe(std::vector<ClassName> const& classes, NotificationCallback callback) override;
    bool unsubscribe(SubscriptionId id) override;
    bool acquireOwnership(DistName const& target, boost::shared_ptr<IOwner> owner) override;
    bool releaseOwnership(DistName const& target) override;
    void expand(std::vector<ClassName> const& classes, boost::optional<DistName> const& root) override;
    void shrink(std::vector<ClassName> const& classes, boost::optional<DistName> const& root) override;
    std::shared_ptr<ImView> clone() const override;

private:
    // True only for an MO that has a name and falls in the scope; every read filters through it.
    bool sees(storage::MoBaseCPtr const& mo) const;

    std::shared_ptr<Model> model_;
    // Shared: clone() copies the Scope it points to, while subscribe() passes this same pointer
    // on.
    std::shared_ptr<Scope> scope_;
    // Given by the model's addView() and handed back to removeView(); it names this view in
    // subscriptions and ownership calls.
    std::uint64_t id_;
};

class ViewFactory : public ImViewFactory {
public:
    explicit ViewFactory(std::shared_ptr<Model> model) : model_(std::move(model)) {}
    std::shared_ptr<ImView> create() override;

private:
    // Each view that create() makes gets this model.
    std::shared_ptr<Model> model_;
};

} // namespace detail
} // namespace mave
