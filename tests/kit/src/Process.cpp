/*
 * Starts a program and captures its stdout and stderr with reader threads. The readers write into
 * an Output they share through a shared_ptr, guarded by its mutex and condition variable. wait
 * polls waitpid, caches the status and then lets the readers finish, and the destructor kills and
 * reaps any child not yet reaped. run wraps all of this into one blocking call that returns the
 * exit code and both texts, and ipPath locates the ip binary once.
 */
#include "testkit/Process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testkit {

Process::Process(const std::vector<std::string>& argv, const Options& options)
{
    if (argv.empty())
        throw std::invalid_argument("Process: empty argv");
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec pipe ends stay out of the program; only the copies that dup2 makes in the
    // child survive execve.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("Process: pipe: " + std::string(strerror(errno)));

    // Everything the child needs is built before fork: after it only async-signal-safe calls.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e)
        envStrings.emplace_back(*e);
    for (const auto& e : options.env) {
        // The key keeps its '=', so "PATH=/x" removes only entries named exactly PATH before the
        // new one is added. An entry with no '=' gives an empty key, which matches and removes
        // every entry already present.
        const std::string key = e.substr(0, e.find('=') + 1);
        for (auto it = envStrings.begin(); it != envStrings.end();) {
            it = (it->compare(0, key.size(), key) == 0) ? envStrings.erase(it) : it + 1;
        }
        envStrings.push_back(e);
    }
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("Process: fork: " + std::string(strerror(errno)));
    if (pid_ == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        if (options.closeStdin) {
            const int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0)
                ::dup2(null, STDIN_FILENO);
        }
        // Exit status 126 stands for a failed chdir and 127 for a failed execve.
        if (!options.workdir.empty() && ::chdir(options.workdir.c_str()) != 0)
            ::_exit(126);
        // The signal mask survives fork and execve, so it is emptied for the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // A write to the gone reader meets SIGPIPE's default action, as under a shell.
        if (options.readerGone != -1)
            ::signal(SIGPIPE, SIG_DFL);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // For the stream named by readerGone, the read end closes before the program can write and its
    // reader counts as finished at once. Any other stream gets a reader thread.
    const auto collect = [&](int readEnd, bool isErr, std::thread& thread) {
        if (options.readerGone == (isErr ? STDERR_FILENO : STDOUT_FILENO)) {
            ::close(readEnd); // before the program writes anything
            std::lock_guard<std::mutex> lock(output_->mutex);
            --output_->openReaders;
            return;
        }
        thread = std::thread(reader, output_, readEnd, isErr);
    };
    collect(outPipe[0], false, outThread_);
    collect(errPipe[0], true, errThread_);
}

Process::~Process()
{
    // The status of a child killed here is not kept.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    collectOutput();
}

void Process::collectOutput()
{
    // The pipes may stay open in grandchildren the program left behind; the readers end
    // only with the last writer, so give them a moment and then let them go.
    {
        std::unique_lock<std::mutex> lock(output_->mutex);
        // Readers end at end of file; after two seconds, any still blocked are detached and keep
        // Output alive through their own shared_ptr.
        output_->changed.wait_for(lock, std::chrono::seconds(2), [&] { return output_->openReaders == 0; });
    }
    if (outThread_.joinable())
        outThread_.detach();
    if (errThread_.joinable())
        errThread_.detach();
}

void Process::reader(std::shared_ptr<Output> output, int fd, bool isErr)
{
    std::string* sink = isErr ? &output->err : &output->out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        // Interrupted reads retry; end of file or any other error ends the loop.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::lock_guard<std::mutex> lock(output->mutex);
        sink->append(buffer, static_cast<size_t>(n));
        output->changed.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(output->mutex);
    --output->openReaders;
    output->changed.notify_all();
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout)
{
    if (reaped_)
        return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        // Reaping happens once; after that, status_ answers wait, exitCode and termSignal without
        // another waitpid.
        if (r == pid_) {
            reaped_ = true;
            status_ = status;
            collectOutput();
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool Process::running()
{
    // A zero timeout makes this a single WNOHANG check, which also reaps a child that has ended.
    return !wait(std::chrono::milliseconds(0)).has_value();
}

void Process::kill(int sig)
{
    if (!reaped_)
        ::kill(pid_, sig);
}

int Process::exitCode() const
{
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int Process::termSignal() const
{
    return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

std::string Process::out() const
{
    std::lock_guard<std::mutex> lock(output_->mutex);
    return output_->out;
}

std::string Process::err() const
{
    std::lock_guard<std::mutex> lock(output_->mutex);
    return output_->err;
}

bool Process::waitForText(bool isErr, const std::string& text, std::chrono::milliseconds timeout) const
{
    const std::string& sink = isErr ? output_->err : output_->out;
    std::unique_lock<std::mutex> lock(output_->mutex);
    // Each chunk a reader appends sends a notify, so the search reruns on new output until the
    // text appears or time runs out.
    return output_->changed.wait_for(lock, timeout, [&] { return sink.find(text) != std::string::npos; });
}

bool Process::waitForOut(const std::string& text, std::chrono::milliseconds timeout) const
{
    return waitForText(false, text, timeout);
}

bool Process::waitForErr(const std::string& text, std::chrono::milliseconds timeout) const
{
    return waitForText(true, text, timeout);
}

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              const Process::Options& options)
{
    Process p(argv, options);
    const auto status = p.wait(timeout);
    // On timeout, the Process destructor kills and reaps the child while the exception propagates.
    if (!status)
        throw std::runtime_error("run: " + argv[0] + " did not end in time");
    // Death by a signal becomes 128 plus the signal number, as in shells: SIGKILL (9) gives 137.
    const int code = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    return {code, p.out(), p.err()};
}

const std::string& ipPath()
{
    // The static initializer runs once; the first executable candidate wins, and the bare name is
    // the fallback.
    static const std::string path = [] {
        for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
            if (::access(candidate, X_OK) == 0)
                return std::string(candidate);
        return std::string("ip");
    }();
    return path;
}

} // namespace testkit
