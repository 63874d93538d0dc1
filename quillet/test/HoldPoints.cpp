// Hold points for the daemon under test, loaded with LD_PRELOAD: a test can stop the
// thread that has just started a child, or has just reaped one, as a thread preempted at
// that moment would stop, and let it go on later; or make one open() throw. Nothing else
// changes.
//
// Under $HOLDPOINTS_DIR:
//   spawn   while this file exists, a thread that started a child (fork, posix_spawn)
//           waits right after, in the parent
//   reap    while this file exists, a thread that reaped a child (waitpid, waitid without
//           WNOWAIT) waits right after
//   throw   while this file exists, an open() of the path it holds throws an exception
//           of no standard type, as foreign code may
//   log     one line per hold, "spawn PID", "reap PID" or "throw PATH", written when it
//           begins
//
// The daemon's own children do not inherit the library.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string dir()
{
    const char* d = std::getenv("HOLDPOINTS_DIR");
    return d != nullptr ? d : "/tmp/holdpoints";
}

// open() without this library's own: the hold points use it too.
int rawOpen(const char* path, int flags, mode_t mode = 0)
{
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

void logLine(const std::string& line)
{
    const int fd = rawOpen((dir() + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
}

void hold(const char* point, pid_t pid)
{
    const int saved = errno;
    const std::string armed = dir() + "/" + point;
    if (::access(armed.c_str(), F_OK) == 0) {
        logLine(std::string(point) + " " + std::to_string(pid) + "\n");
        const timespec pause{0, 2 * 1000 * 1000};
        while (::access(armed.c_str(), F_OK) == 0)
            ::nanosleep(&pause, nullptr);
    }
    errno = saved;
}

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*, char* const[],
                      char* const[]);

int heldSpawn(Spawn real, pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
              const posix_spawnattr_t* attr, char* const argv[], char* const envp[])
{
    const int r = real(pid, path, actions, attr, argv, envp);
    if (r == 0 && pid != nullptr)
        hold("spawn", *pid);
    return r;
}

struct Injected {
    int code;
};

// Throws when `path` is the one the armed "throw" file names.
void throwIfArmed(const char* path)
{
    const int saved = errno;
    const int fd = rawOpen((dir() + "/throw").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errno = saved;
        return;
    }
    char armed[4096];
    const ssize_t n = ::read(fd, armed, sizeof(armed) - 1);
    ::close(fd);
    errno = saved;
    if (n <= 0 || path == nullptr || std::string(armed, static_cast<size_t>(n)) != path)
        return;
    logLine(std::string("throw ") + path + "\n");
    throw Injected{EIO};
}

__attribute__((constructor)) void forgetPreload()
{
    ::unsetenv("LD_PRELOAD");
}

} // namespace

extern "C" {

pid_t fork()
{
    static const auto real = next<pid_t (*)()>("fork");
    const pid_t pid = real();
    if (pid > 0)
        hold("spawn", pid);
    return pid;
}

int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[])
{
    static const auto real = next<Spawn>("posix_spawn");
    return heldSpawn(real, pid, path, actions, attr, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[])
{
    static const auto real = next<Spawn>("posix_spawnp");
    return heldSpawn(real, pid, file, actions, attr, argv, envp);
}

pid_t waitpid(pid_t pid, int* status, int options)
{
    static const auto real = next<pid_t (*)(pid_t, int*, int)>("waitpid");
    const pid_t r = real(pid, status, options);
    if (r > 0)
        hold("reap", r);
    return r;
}

int open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    throwIfArmed(path);
    return rawOpen(path, flags, mode);
}

int waitid(idtype_t idtype, id_t id, siginfo_t* info, int options)
{
    static const auto real = next<int (*)(idtype_t, id_t, siginfo_t*, int)>("waitid");
    const int r = real(idtype, id, info, options);
    if (r == 0 && info != nullptr && info->si_pid > 0 && (options & WNOWAIT) == 0)
        hold("reap", info->si_pid);
    return r;
}

} // extern "C"
