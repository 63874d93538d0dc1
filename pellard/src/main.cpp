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
// rather than a page at a time (pellard_start_bench, pellard_reload_bench). Laid out by
// one growth of the heap whose only chunk is at its start: a huge page is only taken
// where the heap grows into it (peak memory within 2x BIRD's, pellard_start_bench).
void hugePagedHeap()
{
    constexpr size_t room = 60u << 20;
    constexpr size_t chunk = 1u << 20; // more than the heap has free at start
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto before = reinterpret_cast<uintptr_t>(::sbrk(0));
    mallopt(M_TOP_PAD, static_cast<int>(room));
    void* volatile grown = std::malloc(chunk); // volatile: the pair is not optimised away
    std::free(grown);
    mallopt(M_TOP_PAD, 128 << 10); // glibc's default
    const auto after = reinterpret_cast<uintptr_t>(::sbrk(0));
    const uintptr_t begin = (before + page - 1) & ~(page - 1);
    if (after > begin)
        (void)::madvise(reinterpret_cast<void*>(begin), after - begin, MADV_HUGEPAGE);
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
