#pragma once

// What Tessel's main hands the framework and the model service: the log-module table,
// the framework configuration and the class filter.

#include "mave/Filter.h"
#include "oam/Configuration.h"

#include <cstdint>

namespace tessel {

// The program's log modules 0x490000 to 0x490006 with their flags and names.
extern oam::LogModule const logModules[];
extern std::uint32_t const logModuleCount;

// The framework configuration main loads before the loop starts.
oam::Configuration startupConfiguration();

// The classes the program works on, as the second set of the filter; the other two sets
// are empty.
mave::Filter prepareFilter();

} // namespace tessel
