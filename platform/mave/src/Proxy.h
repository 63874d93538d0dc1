/*
 * Declares Proxy, which implements IProxy over a shared Model under a view id of its own, and
 * ImGraph, which implements IImGraph by reading the same model. Both hold the model by shared_ptr,
 * so it stays alive for as long as any proxy or graph that was handed out does.
 */
#pragma once

#include "Model.h"

namespace mave {
namespace detail {

class Proxy : public IProxy {
public:
    explicit Proxy(std::shared_ptr<Model> model);
    ~Proxy() override;

    storage::MoBaseCPtr fetch(DistName const& dn, std::error_code& ec) override;
    std::vector<storage::MoBaseCPtr> fetch(ClassName const& className,
                                           std::function<bool(storage::MoBaseCPtr const&)> filter,
                                           std::error_code& ec) override;
    std::error_code commit(std::vector<ExecutorPair> const& pairs, CompletionCallback callback) override;
    std::error_code createMos(std::vector<storage::MoBaseCPtr> const& mos, CompletionCallback callback) override;
    std::error_code updateMos(std::vector<storage::MoBaseCPtr> const& mos, CompletionCallback callback) override;
    std::error_code deleteMos(std::vector<DistName> const& dns, CompletionCallback callback) override;
    void subscribe(boost::shared_ptr<IUpdateNotificationHandler> handler,
                   std::vector<ClassName> const& classes) override;
    void unsubscribe(boost::shared_ptr<IUpdateNotificationHandler> handler) override;
    std::error_code acquireOwnership(DistName const& target, boost::shared_ptr<IOwner> owner) override;
    std::error_code releaseOwnership(DistName const& target) override;
    std::error_code execute(storage::MoBaseCPtr operation, CompletionCallback callback) override;

private:
    // The single path for every write: it marks the request's origin, commits it and maps a
    // refusal to an error code.
    std::error_code run(CommitRequest request, CompletionCallback callback);
    // Hands a non-null callback and its status to the model's post rather than calling it
    // directly.
    void complete(CompletionCallback callback, EOperationStatus status);

    std::shared_ptr<Model> model_;
    // The id from the model's addView; ownerships are taken and released under it, and the
    // destructor returns it with removeView.
    std::uint64_t view_;
};

class ImGraph : public imgraph::IImGraph {
public:
    explicit ImGraph(std::shared_ptr<Model> model) : model_(std::move(model)) {}
    imgraph::Graph getGraph() override;

private:
    std::shared_ptr<Model> model_;
};

} // namespace detail
} // namespace mave
