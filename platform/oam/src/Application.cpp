/*
 * Parses the command line into options and publishes a copy of them process-wide, collects
 * components and a configuration, and in run() drives the whole life of the program. run() turns
 * SIGTERM and SIGINT into loop events and builds the communication point from the path and pelad
 * that the options and configuration choose. It then sets up each component, runs the loop until
 * it is stopped, tears the components down in reverse order, and finally closes the point and
 * restores the signal mask.
 */
#include "oam/Application.h"

#include "oam/Context.h"
#include "oam/detail/EventLoopback.h"
#include "oam/detail/Syslog.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace oam {

namespace {

constexpr unsigned frameworkModule = 0x100000;

// Guards the process-wide copy of the options, which the constructor overwrites and option()
// reads; the last Application constructed wins.
std::mutex optionsMutex;
std::map<std::string, std::string>& processOptions()
{
    static std::map<std::string, std::string> options;
    return options;
}

void logLine(detail::ESeverityLevel level, std::string const& text)
{
    detail::PrintToSyslog(level, frameworkModule, "[Application] ", text.c_str());
}

// Base 0 accepts decimal, hex and octal, so "0x10" and "16" both give 16. Trailing characters,
// values above 32 bits and a leading '-' are refused.
bool parseNumber(std::string const& text, std::uint32_t& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // Cleared first so that an ERANGE seen below comes from this strtoull call alone.
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xffffffffULL || text[0] == '-')
        return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

} // namespace

Application::Application(ApplicationName const& name, int argc, char** argv)
    : name_(name), loopback_(std::make_unique<detail::EventLoopback>(loop_))
{
    // A failed parse is only remembered here; run() then returns 2 without starting anything.
    commandLineOk_ = parse(argc, argv);
    std::lock_guard<std::mutex> lock(optionsMutex);
    processOptions() = options_;
}

Application::~Application() = default;

bool Application::parse(int argc, char** argv)
{
    static const char* const usage =
        "usage: %s [--commpoint PATH] [--pelad N] [--model FIXTURE] [--option NAME=VALUE]...\n";
    const char* program = argc > 0 && argv[0] ? argv[0] : name_.name.c_str();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] ? argv[i] : "";
        std::string key;
        if (arg == "--commpoint")
            key = "commpoint";
        else if (arg == "--pelad")
            key = "pelad";
        else if (arg == "--model")
            key = "model";
        else if (arg == "--option")
            key = "option";
        else {
            std::fprintf(stderr, "%s: unknown argument \"%s\"\n", program, arg.c_str());
            std::fprintf(stderr, usage, program);
            return false;
        }
        // Every flag takes a value, so a flag given last on the line is an error.
        if (i + 1 >= argc || !argv[i + 1]) {
            std::fprintf(stderr, "%s: %s needs a value\n", program, arg.c_str());
            std::fprintf(stderr, usage, program);
            return false;
        }
        std::string value = argv[++i];
        // "--option NAME=VALUE" is stored under NAME, so "--option commpoint=/x" sets the same key
        // as --commpoint. Only the first '=' splits, so "a=b=c" gives key "a" and value "b=c"; an
        // empty value is allowed.
        if (key == "option") {
            const auto eq = value.find('=');
            if (eq == std::string::npos || eq == 0) {
                std::fprintf(stderr, "%s: --option needs NAME=VALUE\n", program);
                return false;
            }
            key = value.substr(0, eq);
            value = value.substr(eq + 1);
        }
        std::uint32_t number;
        if (key == "pelad" && !parseNumber(value, number)) {
            std::fprintf(stderr, "%s: --pelad needs a number from 0 to 4294967295\n", program);
            return false;
        }
        // A repeated flag overwrites the earlier value, so the last one given holds.
        options_[key] = value;
    }
    return true;
}

// Reads the process-wide copy under its mutex, not this object's options_.
boost::optional<std::string> Application::option(std::string const& name)
{
    std::lock_guard<std::mutex> lock(optionsMutex);
    auto it = processOptions().find(name);
    if (it == processOptions().end())
        return boost::none;
    return it->second;
}

void Application::registerComponent(AccessPtr<Component> component)
{
    if (component)
        components_.push_back(component);
}

void Application::loadConfiguration(Configuration const& configuration)
{
    if (configured_)
        logLine(detail::ESeverityLevel_Warning, "configuration loaded twice; the later one holds");
    configuration_ = configuration;
    configured_ = true;
}

// The command line wins over the configuration, and "/tmp/<name>.tolk" is used only when neither
// gives a path.
std::string Application::pointPath() const
{
    auto it = options_.find("commpoint");
    if (it != options_.end())
        return it->second;
    if (!configuration_.communicationPoint.empty())
        return configuration_.communicationPoint;
    return "/tmp/" + name_.name + ".tolk";
}

std::uint32_t Application::pointPelad() const
{
    auto it = options_.find("pelad");
    std::uint32_t value = 0;
    if (it != options_.end() && parseNumber(it->second, value))
        return value;
    // A configured pelad of 0 counts as unset, and 1 is used instead.
    return configuration_.pelad != 0 ? configuration_.pelad : 1;
}

void Application::stop()
{
    loop_.stop();
}

int Application::run()
{
    if (!commandLineOk_)
        return 2;

    // SIGTERM and SIGINT are blocked before signalfd so that they arrive as readable data instead
    // of taking their default action; the previous mask is put back before returning.
    sigset_t signals, previous;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, &previous);
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    int signalWatch = 0;
    if (signalFd >= 0) {
        signalWatch = loop_.watch(signalFd, POLLIN, [this, signalFd](short) {
            signalfd_siginfo info{};
            // The descriptor is non-blocking, so this loop drains every queued signal and ends
            // when read fails with EAGAIN.
            while (::read(signalFd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
                logLine(detail::ESeverityLevel_Info, "signal " + std::to_string(info.ssi_signo) + " received, stopping");
                loop_.stop();
            }
        });
    }

    int status = 0;
    try {
        // The constructor throws on a bad path, a live instance on the path or a failed bind;
        // components are then never set up and run() returns 1.
        point_ = std::make_unique<tolk::CommunicationPoint>(loop_, pointPath(), pointPelad());
    } catch (std::exception const& e) {
        logLine(detail::ESeverityLevel_Error, e.what());
        std::fprintf(stderr, "%s: %s\n", name_.name.c_str(), e.what());
        status = 1;
    }

    if (point_) {
        const Context context(AccessPtr<tolk::CommunicationPoint>(point_.get()),
                              AccessPtr<tolk::Dispatcher>(&point_->dispatcher()),
                              AccessPtr<tolk::ILoopback>(loopback_.get()));
        // Components are set up in registration order and torn down in reverse, so each one's
        // tear-down runs before those it may rely on.
        for (auto& component : components_)
            detail::guarded("component set-up", [&] { component->setUp(context); });
        loop_.run();
        for (auto it = components_.rbegin(); it != components_.rend(); ++it)
            detail::guarded("component tear-down", [&] { (*it)->tearDown(); });
    }
    // Runs after tear-down and before the point closes, so components still have the point while
    // they tear down.
    loop_.finish();
    if (point_)
        point_->close();

    if (signalFd >= 0) {
        loop_.unwatch(signalWatch);
        ::close(signalFd);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return status;
}

} // namespace oam
