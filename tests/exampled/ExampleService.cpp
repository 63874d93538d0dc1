/*
 * Implements the example daemon's parts for the framework to use. ExampleParser reads the ini file
 * into a heap Config, and ExampleService keeps the state lines it was given at init or reload and
 * answers '$'-separated command strings. ExampleBuilder hands the framework a DaemonRunAction
 * built from these parser, service and config types, plus the default CLI and monitor actions. The
 * commands exist to drive the end-to-end tests: echoing, large replies, failures, notifications,
 * log floods and a crash.
 */
#include "ExampleService.h"

#include "daemon/DefaultCliAction.h"
#include "daemon/DefaultMonitorAction.h"
#include "daemon/Utility.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <syslog.h>

namespace exampled {

namespace {

// Strips spaces, tabs and carriage returns from both ends, e.g. "  a b \r" gives "a b"; an empty
// or all-blank string gives an empty one.
std::string trim(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return std::string();
    // Once b is found, find_last_not_of also finds a character at or after b, so the length is at
    // least 1.
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Splits on '$' and drops empty pieces, so "$execute$echo$hi" gives {execute, echo, hi}, and
// leading or doubled separators add nothing.
std::vector<std::string> splitDollar(const std::string& text)
{
    std::vector<std::string> words;
    std::stringstream in(text);
    std::string word;
    while (std::getline(in, word, '$')) {
        if (!word.empty())
            words.push_back(word);
    }
    return words;
}

// Joins the words from index `from` on with single spaces, e.g. {execute, echo, a, b} from 2 gives
// "a b"; a `from` at or past the end gives "".
std::string join(const std::vector<std::string>& words, size_t from)
{
    std::string out;
    for (size_t i = from; i < words.size(); ++i)
        out += (i > from ? " " : "") + words[i];
    return out;
}

} // namespace

// Returns a new Config that the caller owns, or null when the file cannot be opened or any line is
// invalid; the unique_ptr frees the partly filled Config on each early return.
Config* ExampleParser::parse()
{
    std::ifstream in(path_);
    if (!in)
        return nullptr;
    auto config = std::make_unique<Config>();
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        // Blank lines and lines starting with '#' after trimming are skipped, so an empty file
        // gives a Config with no states.
        if (line.empty() || line[0] == '#')
            continue;
        const size_t eq = line.find('=');
        // One line without '=' makes the whole file invalid, not just that line.
        if (eq == std::string::npos)
            return nullptr;
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        // States keep file order and duplicates; "init" or "reload" with any other value falls
        // through to rejection.
        if (key == "state")
            config->states.push_back(value);
        else if (key == "init" && value == "fail")
            config->failInit = true;
        else if (key == "reload" && value == "throw")
            config->throwOnReload = true;
        else
            return nullptr;
    }
    // release hands ownership to the caller; the unique_ptr no longer frees it.
    return config.release();
}

int ExampleService::init(Config* config)
{
    // Returns -1 before copying anything, so a failed init leaves states_ as it was.
    if (config->failInit)
        return -1;
    states_ = config->states;
    return 0;
}

int ExampleService::start()
{
    syslog(LOG_INFO, "%s():example service started", "start");
    return 0;
}

// Throws before touching states_, so the old state lines stay; otherwise returns false when the
// lines are equal element by element and in order, and true after replacing them.
bool ExampleService::reload(Config* config)
{
    if (config->throwOnReload)
        throw std::runtime_error("reload refused on purpose");
    if (config->states == states_)
        return false;
    states_ = config->states;
    return true;
}

bool ExampleService::stop()
{
    syslog(LOG_INFO, "%s():example service stopped", "stop");
    return true;
}

int ExampleService::execute(const std::string& command, std::string& output)
{
    const std::vector<std::string> words = splitDollar(command);
    // A command whose first word is not "execute", or that has no verb, is refused with status 1.
    if (words.size() < 2 || words[0] != "execute") {
        output = "unknown command";
        return 1;
    }
    const std::string& verb = words[1];
    if (verb == "echo") {
        output = join(words, 2);
        return 0;
    }
    // Appends N letters cycling a to z, e.g. N=28 gives the alphabet followed by "ab"; N of 0 or
    // less adds nothing.
    if (verb == "size" && words.size() == 3) {
        const int n = common::utility::stringToInt(words[2]);
        for (int i = 0; i < n; ++i)
            output += static_cast<char>('a' + i % 26);
        return 0;
    }
    if (verb == "fail") {
        output = "failed on purpose";
        return 1;
    }
    // The remaining words, joined by spaces, go out as one notification; the reply text stays
    // empty.
    if (verb == "notify") {
        notifier->notify(join(words, 2));
        return 0;
    }
    // Sends N numbered notifications, e.g. N=3 sends "event 0", "event 1" and "event 2".
    if (verb == "burst" && words.size() == 3) {
        const int n = common::utility::stringToInt(words[2]);
        for (int i = 0; i < n; ++i)
            notifier->notify("event " + std::to_string(i));
        return 0;
    }
    if (verb == "state") {
        // Each state line ends with a newline, so "ready" and "2 links" give "ready\n2 links\n".
        for (const auto& s : states_)
            output += s + "\n";
        return 0;
    }
    if (verb == "logflood" && words.size() == 3) {
        // Keeps the main thread inside syslog(3) most of the time, for signals to land there.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(common::utility::stringToInt(words[2]));
        // Runs until the deadline, whatever the rate; the counter only labels the messages.
        for (long i = 0; std::chrono::steady_clock::now() < end; ++i)
            syslog(LOG_DEBUG, "flood %ld", i);
        return 0;
    }
    if (verb == "segv") {
        // The volatile store through a null pointer makes the process take SIGSEGV, which the
        // fatal-signal test waits for.
        volatile int* nowhere = nullptr;
        *nowhere = 1;
        return 0;
    }
    output = "unknown command";
    return 1;
}

RunInterface* ExampleBuilder::createRunAction(const std::string& configFile, const std::string& socketPath,
                                              const std::string& name)
{
    // Each create method returns a new object that the caller owns.
    return new DaemonRunAction<ExampleParser, ExampleService, Config, ClientHandler>(configFile, socketPath, name);
}

CliInterface* ExampleBuilder::createCliAction(const std::string& socketPath, const std::string& command)
{
    return new DefaultCliAction(socketPath, command);
}

MonitorInterface* ExampleBuilder::createMonitorAction(const std::string& socketPath, const std::string& command)
{
    return new DefaultMonitorAction(socketPath, command);
}

} // namespace exampled
