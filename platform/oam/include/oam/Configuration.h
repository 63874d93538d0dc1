#pragma once

#include "oam/time/Duration.h"

#include <cstdint>
#include <string>

namespace oam {

// Name of an application: the program name and an instance text (may be empty).
struct ApplicationName {
    std::string name;
    std::string instance;
};

// One row of an application's log-module table.
struct LogModule {
    std::uint32_t module;
    std::uint32_t flag;
    char const* name;
};

// The record an application's main hands to the framework before run(). The fields up
// to shutdownTimeout are the station's start-up settings; this framework keeps them for
// the components and acts only on the module table (names in log records) and on the
// two trailing fields. The command line wins over both trailing fields.
struct Configuration {
    std::uint32_t moduleGroup = 0;          // upper 16 bits of the application's modules
    LogModule const* logModules = nullptr;  // table of the application's log modules
    std::uint32_t logModuleCount = 0;
    std::string userName;
    std::uint8_t logToSyslog = 0;
    std::uint32_t instanceCount = 0;
    std::uint8_t realTime = 0;
    std::uint8_t watchdog = 0;
    std::uint8_t coreDumps = 0;
    std::string workingDirectory;
    std::uint8_t daemonize = 0;
    std::uint8_t supervised = 0;
    std::uint8_t heartbeat = 0;
    time::Duration shutdownTimeout;
    // Path of the communication point; empty: "/tmp/<application name>.tolk".
    std::string communicationPoint;
    // Node-internal address of the communication point; 0: 1.
    std::uint32_t pelad = 0;
};

} // namespace oam
