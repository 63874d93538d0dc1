#pragma once

#include "quillet/PppParams.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quillet {

// The sub-module's commands: a message holds one or more "[ORLA_EVENT]" pieces, each a
// command number and up to 27 "$"-fields, which program the fast path, start and hang up
// pppds and set interface MTUs. Called from the main thread.

// Runs the commands of `message` in order; a state text (command 17) goes to `stateText`.
void runSubmoduleCommands(const std::string& message, const std::function<void(const std::string&)>& stateText);
// The fields after the command number into `params`, each read as a decimal number
// (leading blanks and a sign taken, the rest ignored, out-of-range values clamped to int;
// the address with inet_addr); positions from 27 on are ignored. Always true.
bool parseParams(const std::vector<std::string>& fields, PppParams_t& params);
// Runs one command; always 0.
int executeCmd(PppParams_t& params);
// The MTU of interface "ppp" + unit; false when it could not be set (logged).
bool setInterfaceMtu(uint16_t unit, uint32_t mtu);

// Fast-path programming of a channel (MPLS label 0x1800 + link) and of a bundle.
bool addChannel(short link, uint8_t id, ppp_link_type_t type);
bool addBundle(uint8_t id, ppp_link_type_t type, uint16_t ipcpEncap);
// The fast-path id of a bundle.
uint8_t fastPathId(uint16_t bundleId);
// A command-line request as the sub-module gets it: "$execute$" dropped, 256 bytes.
std::string encodeCounterMessage(const std::string& params);

// atoi as this daemon reads it, without its undefined behaviour: the leading decimal
// number (blanks and a sign allowed), 0 when there is none, clamped to the range of int.
int toInt(const std::string& text);
// True when the whole text is a decimal number (blanks before it and a sign allowed).
bool isNumber(const std::string& text);

} // namespace quillet
