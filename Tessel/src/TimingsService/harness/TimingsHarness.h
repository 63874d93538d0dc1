#pragma once

// The timings service wired as Tessel wires it, until the program's own start-up exists:
// a component that deploys the model service on its communication point, takes the root
// (the first TESSEL) from the model it was started with, subscribes a view to the
// CALCULATE_TIMINGS_REQs below the root (those that exist are delivered first) and hands
// each new one to the timings service, which works on a second view of its own. Used by
// the end-to-end tests and the benchmarks, and to try the service by hand with the model
// peer (timings-harness --commpoint PATH --model FIXTURE).

#include "TimingsService/TimingsService.h"

#include "mave/ServiceDeployment.h"
#include "oam/Component.h"
#include "oam/Context.h"

#include <memory>

namespace tessel {
namespace ts {
namespace harness {

// A view that counts what its scope holds: the classes widened everywhere and the
// (class, root) pairs widened below a name, for benchmarks that watch the scope grow.
class ScopeCountingView;

class TimingsHarness : public oam::Component {
public:
    TimingsHarness();
    ~TimingsHarness() override;

    void setUp(oam::Context const& context) override;
    void tearDown() override;

    // The timings view's scope; safe from another thread.
    std::size_t scopeRoots() const;
    std::size_t scopeClasses() const;

private:
    void onRequests(std::vector<mave::ClientUpdateNotification> const& notifications);

    std::unique_ptr<mave::ServiceDeployment> deployment_;
    std::shared_ptr<mave::ImView> requests_;
    std::shared_ptr<ScopeCountingView> timingsView_;
    std::shared_ptr<TimingsService> service_;
};

} // namespace harness
} // namespace ts
} // namespace tessel
