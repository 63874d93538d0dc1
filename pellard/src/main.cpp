#include "daemon/Daemon.h"
#include "daemon/Utility.h"
#include "pellard/PellardDaemonBuilder.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <string>

namespace {

// The heap's next 60 MiB are laid out now (address space only: nothing is touched) and
// marked for huge pages, where the system gives them on request: a start of thousands of
// routes, and the first reload after it, then fault their fresh memory in 2 MiB at a time
// rather than a page at a time (pellard_start_bench, pellard_reload_bench).
void hugePagedHeap()
{
    // In pieces below the mmap threshold (set above), so that they come from the heap.
    constexpr size_t piece = 20u << 20;
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto before = reinterpret_cast<uintptr_t>(::sbrk(0));
    void* pieces[3] = {std::malloc(piece), std::malloc(piece), std::malloc(piece)};
    const auto after = reinterpret_cast<uintptr_t>(::sbrk(0));
    const uintptr_t begin = (before + page - 1) & ~(page - 1);
    if (after > begin)
        (void)::madvise(reinterpret_cast<void*>(begin), after - begin, MADV_HUGEPAGE);
    for (void* p : pieces)
        std::free(p);
}

} // namespace

int main(int argc, char** argv)
{
    // pellard reads its large file again at each reload: memory it frees is kept for
    // the next reading (large blocks too), not given back to the system to be faulted
    // in again page by page.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    hugePagedHeap();
    for (const int sig : {SIGINT, SIGABRT, SIGTERM, SIGSEGV, SIGILL, SIGFPE})
        signal(sig, common::utility::signalHandler);
    Daemon daemon("pellard", std::string("/tmp/") + "pellard.ini", std::string("/tmp/") + "pellard.sock",
                  new PellardDaemonBuilder(), "cap_setgid,cap_setuid,cap_net_raw,cap_dac_override,cap_net_admin+eip");
    return daemon.exec(argc, argv);
}
