#pragma once

#include "mave/ClientUpdateNotification.h"
#include "mave/Filter.h"
#include "mave/IProxy.h"
#include "mave/ImView.h"
#include "mave/ModelArchiver.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace oam {
namespace tolk {
class Dispatcher;
}
} // namespace oam

namespace mave {

namespace detail {
class Model;
}

// A deployment of the model service: one in-memory store of MOs shared by all its views,
// its proxy and its graph, fed by the messages of the communication point it was made on.
//
// Messages (JSON payloads; MOs as in Fixture.h):
//   0x3623 update notification   {"created": [MO], "updated": [MO], "deleted": [DN]}
//          from a peer: applied as one commit (created and updated alike: written);
//          to the peers: the deployment's own commits, as they changed the store, with
//          "commit": sequence number, split into parts of at most `count` MOs.
//   0x362A execution request     {"id": N, "mo": MO}: run by the executor of the MO's
//          name, answered by 0x3625; and sent to a peer that executes for a name.
//   0x3625 operation executed    {"id": N, "status": S}
//   0x3628 executor registered   {"dn": DN}: the sender executes operations at and
//          below DN (the deployment sends it too for executors committed here).
//   0x1B9C configuration registry  {"op": "hello"} answered with the node address, the
//          filter's classes of interest and the number of MOs; {"op": "sync", "token":
//          T} answered with the token, as written, once what the peer sent before, and
//          what that set off on the loop, is done (the peer is not read meanwhile).
// A message that is not valid JSON, or holds a field of the wrong type or an unknown
// field, is refused whole with one log line; the store is unchanged by it.
class ServiceDeployment {
public:
    static constexpr unsigned short IMUpdateNotification = 0x3623;
    static constexpr unsigned short IMOperationExecuted = 0x3625;
    static constexpr unsigned short IMExecutorRegistered = 0x3628;
    static constexpr unsigned short IMExecutionRequest = 0x362A;
    static constexpr unsigned short SUlmoConfigSvcRegistry = 0x1B9C;

    // Roles of the deployment in the message exchange; 1 turns a role on.
    struct Settings {
        std::uint8_t publishCommits = 1;   // send own commits to the peers
        std::uint8_t applyUpdates = 1;     // apply the peers' update notifications
        std::uint8_t serveExecutions = 1;  // take execution requests and executor registrations
    };

    using ModelLoadedCallback =
        std::function<void(std::vector<storage::MoBaseCPtr> const&, ModelLoadStatus, std::unique_ptr<ModelArchiver>)>;

    // The Config form also reports the model it loaded through `modelLoaded`.
    struct Config {
        std::uint32_t address = 0;
        std::uint32_t count = 0;
        Settings settings;
        Filter filter;
        bool configFlag = false;  // true: load the fixture named on the command line
        ModelLoadedCallback modelLoaded;
    };

    // Made on the communication point registered under `address` (without one: on the
    // calling thread's event loop, with no messaging). `count` is the largest number of
    // MOs in one outgoing update message (0: no limit). A fixture named on the command
    // line (--model) is loaded into the store before this returns.
    static std::unique_ptr<ServiceDeployment> createServiceDeployment(std::uint32_t address, Settings const& settings,
                                                                      std::uint32_t count, Filter const& filter);
    static std::unique_ptr<ServiceDeployment> createServiceDeployment(Config const& config);

    virtual ~ServiceDeployment();
    ServiceDeployment(ServiceDeployment const&) = delete;
    ServiceDeployment& operator=(ServiceDeployment const&) = delete;

    std::shared_ptr<ImViewFactory> imViewFactory();
    boost::shared_ptr<IProxy> getProxy();
    boost::shared_ptr<imgraph::IImGraph> getImGraph();

    void* handle_IMUpdateNotification(void** message);
    void* handle_IMOperationExecuted(void** message);
    void* handle_IMExecutionRequest(void** message);
    void* handle_IMExecutorRegistered(void** message);
    void handle_SUlmoConfigSvcRegistry(void* message);
    // Puts the five handlers above on `dispatcher`, each for its message (the dispatcher
    // keeps them for its life).
    void subscribeMessages(oam::tolk::Dispatcher& dispatcher);

    // Loads MOs into the store as one commit from outside (as a peer's update); false
    // with `error` set when they are refused.
    bool load(std::vector<storage::MoBaseCPtr> const& mos, std::vector<bool> const& local, std::string& error);
    bool loadFixture(std::string const& path, std::string& error);
    std::size_t moCount() const;
    Filter const& filter() const;

    // For tests: a commit of a view or of the proxy for which `refuse` returns true
    // fails as a refused commit would.
    using CommitVeto =
        std::function<bool(std::vector<storage::MoBaseCPtr> const& writes, std::vector<DistName> const& deletes)>;
    void setCommitVeto(CommitVeto refuse);

private:
    ServiceDeployment(std::uint32_t address, Settings const& settings, std::uint32_t count, Filter const& filter);
    void preload(Config const* config);

    std::shared_ptr<detail::Model> model_;
};

} // namespace mave
