#pragma once

#include "oam/AccessPtr.h"
#include "oam/Component.h"
#include "oam/Configuration.h"
#include "oam/detail/EventLoop.h"
#include "oam/tolk/CommunicationPoint.h"
#include "oam/tolk/ILoopback.h"

#include <boost/optional.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace oam {

// An OAM application: components registered by main, one configuration, and run(),
// which owns the process's only main loop.
//
// Command line (everything else is refused with a usage line):
//   --commpoint PATH   path of the communication point
//   --pelad N          its node-internal address (decimal or 0x hex)
//   --model PATH       model fixture the model service loads at deployment
//   --option NAME=VALUE  any further setting a layer reads with option()
//
// run(): creates the communication point, sets every component up in registration order,
// runs the loop until SIGTERM, SIGINT or stop(), tears the components down in reverse
// order, then ends the loop's working life (its finish hooks run and queued jobs are
// dropped, so nothing runs after run() returns). Returns 0 after a normal end, 1 when
// the communication point cannot be made, 2 after a bad command line.
class Application {
public:
    Application(ApplicationName const& name, int argc, char** argv);
    ~Application();
    Application(Application const&) = delete;
    Application& operator=(Application const&) = delete;

    void registerComponent(AccessPtr<Component> component);
    void loadConfiguration(Configuration const& configuration);
    int run();
    // Asks the running loop to end; safe from any thread.
    void stop();

    ApplicationName const& name() const { return name_; }
    Configuration const& configuration() const { return configuration_; }
    detail::EventLoop& loop() { return loop_; }
    tolk::ILoopback& loopback() { return *loopback_; }
    tolk::CommunicationPoint* communicationPoint() { return point_.get(); }

    // A setting of the running application's command line (see above), if given.
    static boost::optional<std::string> option(std::string const& name);

private:
    bool parse(int argc, char** argv);
    std::string pointPath() const;
    std::uint32_t pointPelad() const;

    ApplicationName name_;
    Configuration configuration_;
    bool configured_ = false;
    bool commandLineOk_ = true;
    std::map<std::string, std::string> options_;
    std::vector<AccessPtr<Component>> components_;
    detail::EventLoop loop_;
    std::unique_ptr<tolk::ILoopback> loopback_;
    std::unique_ptr<tolk::CommunicationPoint> point_;
};

} // namespace oam
