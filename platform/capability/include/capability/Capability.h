#pragma once

#include <string>

// Process identity and capabilities, set once at daemon start-up.
class Capability {
public:
    // Makes the process run as `user` and `group` with exactly the capabilities named by
    // `capabilities` (libcap text form, e.g. "cap_net_admin,cap_net_raw+eip"); the
    // capabilities survive the change of identity.
    //
    // A user or group that does not exist is logged and that part of the identity kept;
    // but an existing user whose group does not exist gets the user's primary group, so a
    // process that leaves root never keeps root's group.
    // A capability text that libcap refuses is logged and nothing changes. A set that
    // the kernel refuses is logged and the process keeps what it has.
    // Returns true when everything asked for was applied.
    static bool setCapabilities(const std::string& user, const std::string& group,
                                const std::string& capabilities);
};
