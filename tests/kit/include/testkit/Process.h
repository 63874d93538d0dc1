#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <sys/types.h>

namespace testkit {

// A child program started with fork/execv, its standard output and error collected by
// threads so that it never blocks on a full pipe. The destructor kills and reaps it.
class Process {
public:
    struct Options {
        std::vector<std::string> env;    // extra "NAME=value" entries
        std::string workdir;             // empty: inherit
        bool closeStdin = true;          // stdin from /dev/null
        // STDOUT_FILENO or STDERR_FILENO: that stream is a pipe whose reader has gone (a
        // log collector that was restarted); nothing of it is collected.
        int readerGone = -1;
    };

    Process(const std::vector<std::string>& argv, const Options& options);
    explicit Process(const std::vector<std::string>& argv) : Process(argv, Options{}) {}
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // Waits for the end and returns the raw wait status (WIFEXITED and the like read
    // it); nullopt on timeout (the process keeps running).
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
    bool running();
    void kill(int sig);

    // After wait(): the exit code, or -1 when a signal ended the process.
    int exitCode() const;
    // After wait(): the terminating signal, or 0 when the process exited.
    int termSignal() const;

    std::string out() const;
    std::string err() const;
    // Waits until standard output holds `text`.
    bool waitForOut(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    bool waitForErr(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

private:
    // Shared with the reader threads, which may outlive this object when a grandchild
    // keeps a pipe open.
    struct Output {
        std::mutex mutex;
        std::condition_variable changed;
        std::string out;
        std::string err;
        int openReaders = 2;
    };
    void collectOutput();
    static void reader(std::shared_ptr<Output> output, int fd, bool isErr);
    bool waitForText(bool isErr, const std::string& text, std::chrono::milliseconds timeout) const;

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::shared_ptr<Output> output_ = std::make_shared<Output>();
    std::thread outThread_;
    std::thread errThread_;
};

// Runs a program to its end and returns {exit status (or 128+signal), stdout, stderr}.
struct RunResult {
    int status;
    std::string out;
    std::string err;
};
RunResult run(const std::vector<std::string>& argv,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(20000),
              const Process::Options& options = {});

// Path of iproute2's `ip`, which tests and benchmarks run to see the kernel's state.
const std::string& ipPath();

} // namespace testkit
