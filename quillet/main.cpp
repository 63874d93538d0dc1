#include "daemon/Daemon.h"
#include "quillet/QuilletDaemonBuilder.h"

#include <string>

int main(int argc, char** argv)
{
    Daemon daemon("quillet", std::string("/tmp/") + "quillet.ini", std::string("/tmp/") + "quillet.sock",
                  new quillet::QuilletDaemonBuilder(), daemon_defaults::allCapabilities);
    // 0 only after a served "stop" or a successful client request.
    return daemon.exec(argc, argv) == 0 ? 0 : 1;
}
