/*
 * Parses a daemon program's command line, sets the process user, group and capabilities, then
 * either starts the service or runs a client action against an already running one. The options
 * -f, -s, -u, -g and -c override the config file, socket path, user, group and capability text.
 * The last word that is not an option picks the command. The builder, which the Daemon owns,
 * creates the action objects: a run action for start, a CLI action for stop, reload and execute,
 * and a monitor action for monitor.
 */
#include "daemon/Daemon.h"

#include "capability/Capability.h"

#include <csignal>
#include <iostream>
#include <memory>
#include <sys/stat.h>

namespace daemon_defaults {
const char* const user = "btssw";
const char* const group = "btssw";
// Prefixed to a socket name that has no '/'. This happens only in the constructor, so a path given
// with -s is used as typed.
const char* const socketDirectory = "/opt/kelm/etc/";
// Default capability text in cap_... +eip form, handed to Capability::setCapabilities unless -c
// replaces it.
const char* const allCapabilities =
    "cap_chown,cap_dac_override,cap_dac_read_search,cap_fowner,cap_fsetid,cap_kill,cap_setgid,cap_setuid,"
    "cap_setpcap,cap_linux_immutable,cap_net_bind_service,cap_net_broadcast,cap_net_admin,cap_net_raw,"
    "cap_ipc_lock,cap_ipc_owner,cap_sys_module,cap_sys_rawio,cap_sys_chroot,cap_sys_ptrace,cap_sys_pacct,"
    "cap_sys_admin,cap_sys_boot,cap_sys_nice,cap_sys_resource,cap_sys_time,cap_sys_tty_config,cap_mknod,"
    "cap_lease,cap_audit_write,cap_audit_read,cap_audit_control,cap_setfcap,cap_mac_override,cap_mac_admin,"
    "cap_syslog,cap_wake_alarm,cap_block_suspend+eip";
} // namespace daemon_defaults

// A socket name without a slash is placed in the default directory: "app.sock" becomes
// "/opt/kelm/etc/app.sock", while "./app.sock" is kept as is. The builder passed here is deleted
// with the Daemon.
Daemon::Daemon(const std::string& name, const std::string& configFile, const std::string& socketPath,
               DaemonBuilder* builder, const std::string& capabilities)
    : name(name),
      configFile(configFile),
      socketPath(socketPath.find('/') == std::string::npos ? daemon_defaults::socketDirectory + socketPath
                                                            : socketPath),
      builder(builder),
      capabilities(capabilities)
{
}

Daemon::~Daemon()
{
    delete builder;
}

int Daemon::exec(int argc, char** argv)
{
    std::string command;
    std::string params;
    std::string user = daemon_defaults::user;
    std::string group = daemon_defaults::group;

    // Each non-option word replaces command and is appended to params behind a '$'. For "execute
    // show all", command ends as "all" and params as "$execute$show$all".
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        std::string* option = nullptr;
        if (word == "-f")
            option = &configFile;
        else if (word == "-s")
            option = &socketPath;
        else if (word == "-u")
            option = &user;
        else if (word == "-g")
            option = &group;
        else if (word == "-c")
            option = &capabilities;
        if (option != nullptr) {
            // An option given as the last argument has no value, so only the usage text is
            // printed.
            if (i + 1 >= argc) { // an option without its value
                print_usage();
                return -1;
            }
            *option = argv[++i];
            continue;
        }
        command = word;
        params += "$" + word;
    }

    if (command.empty()) {
        print_usage();
        return -1;
    }

    // Runs before the command is chosen, so stop, reload, monitor and execute also switch user,
    // group and capabilities.
    Capability::setCapabilities(user, group, capabilities);

    if (command == "start") {
        // Standard output and error may be pipes to a collector that goes away: a write
        // there must fail, not end the daemon (sockets already send without the signal).
        // A daemon that starts programs gives them the default back.
        ::signal(SIGPIPE, SIG_IGN);
        struct stat st;
        // The config file is checked for existence only on start; client commands never read it.
        if (::stat(configFile.c_str(), &st) != 0) {
            std::cerr << "ERR: config file '" << configFile << "' does not exist!" << std::endl;
            return -1;
        }
        std::cout << "INFO: Starting " << name << "[" << configFile << ", " << socketPath << "]" << std::endl;
        return start(configFile, socketPath, name);
    }
    if (command == "stop")
        return stop(socketPath, "stop");
    if (command == "reload")
        return reload(socketPath, "reload");
    if (command == "monitor")
        return monitor(socketPath, "monitor");
    // start, stop, reload and monitor match only as the last word. execute is taken from the first
    // word, so "execute show all" reaches execute with all of params.
    if (getCommandFromParams(params) == "execute")
        return execute(socketPath, params);
    print_usage();
    return -1;
}

namespace {
// The run action lives until the process ends: a service's threads may still use it
// while the process exits, so it is never deleted (and stays reachable).
RunInterface* runningAction = nullptr;
} // namespace

// The run action is kept in runningAction and is not freed, as the comment above it explains.
int Daemon::start(const std::string& configFile, const std::string& socketPath, const std::string& name)
{
    runningAction = builder->createRunAction(configFile, socketPath, name);
    return runningAction->exec();
}

// The CLI action lives only for this call; unique_ptr deletes it after exec returns its status.
int Daemon::runCli(const std::string& socketPath, const std::string& command)
{
    std::unique_ptr<CliInterface> action(builder->createCliAction(socketPath, command));
    return action->exec();
}

int Daemon::stop(const std::string& socketPath, const std::string& command)
{
    return runCli(socketPath, command);
}

int Daemon::reload(const std::string& socketPath, const std::string& command)
{
    return runCli(socketPath, command);
}

int Daemon::execute(const std::string& socketPath, const std::string& params)
{
    return runCli(socketPath, params);
}

int Daemon::monitor(const std::string& socketPath, const std::string& command)
{
    std::unique_ptr<MonitorInterface> action(builder->createMonitorAction(socketPath, command));
    return action->exec();
}

void Daemon::print_usage() const
{
    std::cout << "Usage:" << std::endl
              << name
              << " [-f <config file>] [-s <socket name>] [-u <user name>] [-g <group name>] [-c <capability>] "
                 "start|stop|reload|monitor|execute"
              << std::endl;
}

// Returns the text between the first and second '$'. "$execute$show" gives "execute", "$stop"
// gives "stop", and params with no '$' give an empty string.
std::string Daemon::getCommandFromParams(const std::string& params)
{
    const size_t first = params.find('$');
    if (first == std::string::npos)
        return std::string();
    const size_t second = params.find('$', first + 1);
    if (second == std::string::npos)
        return params.substr(first + 1);
    return params.substr(first + 1, second - first - 1);
}
