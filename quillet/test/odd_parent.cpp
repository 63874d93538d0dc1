// Starts a program as a careless parent would: with some signals ignored and some
// blocked, both of which survive exec.
//   odd_parent [-i SIG]... [-b SIG]... PROGRAM [ARG...]      (SIG: a number)

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    sigset_t blocked;
    sigemptyset(&blocked);
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        const int sig = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "-i") == 0) {
            std::signal(sig, SIG_IGN);
        } else if (std::strcmp(argv[i], "-b") == 0) {
            sigaddset(&blocked, sig);
        } else {
            std::fprintf(stderr, "odd_parent: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (i >= argc) {
        std::fprintf(stderr, "usage: odd_parent [-i SIG]... [-b SIG]... PROGRAM [ARG...]\n");
        return 2;
    }
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    execv(argv[i], argv + i);
    std::perror(argv[i]);
    return 127;
}
