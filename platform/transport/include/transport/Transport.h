#pragma once

#include <string>

// The name of the L2-switch network interface: the environment variable
// KELM_L2SWITCH_INTERFACE when it is set and not empty, else "l2sw0".
std::string nubo_getL2SwitchInterfaceName();
