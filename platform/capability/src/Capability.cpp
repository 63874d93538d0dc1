#include "capability/Capability.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

bool lookupUser(const std::string& name, uid_t& uid, gid_t& primaryGid)
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    uid = found->pw_uid;
    primaryGid = found->pw_gid;
    return true;
}

bool lookupGroup(const std::string& name, gid_t& gid)
{
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    gid = found->gr_gid;
    return true;
}

// After a change of identity the effective set is empty; make it what is permitted so
// that the process keeps working with what it still has.
void restoreEffective()
{
    cap_t current = cap_get_proc();
    if (current == nullptr)
        return;
    for (cap_value_t c = 0; c <= CAP_LAST_CAP; ++c) {
        cap_flag_value_t permitted = CAP_CLEAR;
        if (cap_get_flag(current, c, CAP_PERMITTED, &permitted) == 0)
            cap_set_flag(current, CAP_EFFECTIVE, 1, &c, permitted);
    }
    cap_set_proc(current);
    cap_free(current);
}

} // namespace

bool Capability::setCapabilities(const std::string& user, const std::string& group,
                                 const std::string& capabilities)
{
    cap_t wanted = cap_from_text(capabilities.c_str());
    if (wanted == nullptr) {
        syslog(LOG_ERR, "setCapabilities(): capability text refused: %s", capabilities.c_str());
        return false;
    }

    bool ok = true;
    uid_t uid = geteuid();
    gid_t gid = getegid();
    gid_t userGid = gid;
    const bool haveUser = lookupUser(user, uid, userGid);
    const bool haveGroup = lookupGroup(group, gid);
    if (!haveUser) {
        syslog(LOG_WARNING, "setCapabilities(): user %s does not exist; keeping uid %u", user.c_str(),
               static_cast<unsigned>(uid));
        ok = false;
    }
    if (!haveGroup && haveUser) {
        // Never the new user with the old (root's) group: take the group the user logs in with.
        gid = userGid;
        syslog(LOG_WARNING, "setCapabilities(): group %s does not exist; using the primary group %u of user %s",
               group.c_str(), static_cast<unsigned>(gid), user.c_str());
        ok = false;
    } else if (!haveGroup) {
        syslog(LOG_WARNING, "setCapabilities(): group %s does not exist; keeping gid %u", group.c_str(),
               static_cast<unsigned>(gid));
        ok = false;
    }

    const bool changeGroup = gid != getegid();
    const bool changeUser = haveUser && uid != geteuid();
    if (changeGroup || changeUser) {
        // Keep the permitted set across setuid; without it a move away from root drops
        // every capability.
        prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
        // Leave root's supplementary groups behind together with its identity.
        const int groups = haveUser ? initgroups(user.c_str(), gid) : setgroups(1, &gid);
        if (groups != 0)
            syslog(LOG_ERR, "setCapabilities(): supplementary groups for %s: %s", user.c_str(), strerror(errno));
        bool groupSet = true;
        if (changeGroup && setgid(gid) != 0) {
            syslog(LOG_ERR, "setCapabilities(): setgid(%u) failed: %s", static_cast<unsigned>(gid), strerror(errno));
            groupSet = false;
            ok = false;
        }
        // Never the new user with the old group: a half-changed identity keeps root's gid.
        if (changeUser && groupSet && setuid(uid) != 0) {
            syslog(LOG_ERR, "setCapabilities(): setuid(%u) failed: %s", static_cast<unsigned>(uid), strerror(errno));
            ok = false;
        }
        prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
    }

    if (cap_set_proc(wanted) != 0) {
        syslog(LOG_ERR, "setCapabilities(): capabilities %s refused: %s", capabilities.c_str(), strerror(errno));
        if (changeGroup || changeUser)
            restoreEffective();
        ok = false;
    }
    cap_free(wanted);
    return ok;
}
