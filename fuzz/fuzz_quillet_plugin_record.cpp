// The pppd plugin's record stream: reassembled per connection and handed to the event
// handler (monitor text, sub-module event, restart rendezvous).

#include "lorni/Lorni.h"
#include "quillet/PidBuffer.h"
#include "quillet/PppdEvent.h"
#include "quillet/PppdEventServer.h"
#include "quillet/QuilletService.h"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <syslog.h>

namespace {

void setUp()
{
    static bool done = [] {
        setlogmask(LOG_MASK(LOG_EMERG)); // keep the host's log quiet
        lorni::setMemoryLimit(64);
        new quillet::QuilletService; // the sink the handler reports to
        return true;
    }();
    (void)done;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUp();
    if (size < 2)
        return 0;
    // Some links with small pids, so that records can name them.
    for (int link = 0; link < 4; ++link)
        quillet::pidBuffer().setPid(link, 1 + link + data[0] % 4, link * 5);
    const size_t piece = 1 + data[1] % 160;
    data += 2;
    size -= 2;
    quillet::RecordAssembler assembler;
    for (size_t offset = 0; offset < size;) {
        const size_t n = std::min({piece, size - offset, assembler.wanted()});
        std::memcpy(assembler.writePosition(), data + offset, n);
        offset += n;
        quillet::ppp_alarm_msg record;
        if (assembler.commit(n, record)) {
            (void)quillet::describeRecord(record);
            quillet::handlePppdNotificationEvent(record);
        }
    }
    return 0;
}
