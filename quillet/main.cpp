#include "daemon/Daemon.h"
#include "quillet/QuilletDaemonBuilder.h"

#include <csignal>
#include <string>

namespace {

// The ends of pppd and tftp are seen only through SIGCHLD's default action: a parent
// that started us with it ignored would have them reaped unseen. Done before any thread
// exists, so that every thread inherits the mask.
void takeChildSignals()
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGCHLD, &dfl, nullptr);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_UNBLOCK, &chld, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    takeChildSignals();
    Daemon daemon("quillet", std::string("/tmp/") + "quillet.ini", std::string("/tmp/") + "quillet.sock",
                  new quillet::QuilletDaemonBuilder(), daemon_defaults::allCapabilities);
    // 0 only after a served "stop" or a successful client request.
    return daemon.exec(argc, argv) == 0 ? 0 : 1;
}
