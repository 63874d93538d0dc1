/*
 * Records every fast-path call instead of performing it. Each nubo_ function formats its arguments
 * and hands them to record, which takes one process-wide mutex, reads LORNI_TRACE and
 * LORNI_RESULTS once on first use, counts the call per function, picks an injected result if any,
 * then appends the trace line to the file and to a bounded in-memory queue. The test helpers act
 * on the same Recorder under the same mutex, so a line never appears half-written.
 */
#include "lorni/Lorni.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>

namespace lorni {
namespace {

// A per-call entry in nth wins over `every` for that call number.
struct Injection {
    int every = 0;
    bool hasEvery = false;
    std::map<unsigned, int> nth; // call number (from 1) -> result
};

// All recording state; never destroyed, since calls may come from threads that outlive
// static destruction.
struct Recorder {
    std::mutex mutex;
    bool configured = false;
    int traceFd = -1;
    std::deque<std::string> memory;
    // Oldest lines are dropped first once the queue grows past this; 0 keeps nothing in memory.
    size_t memoryLimit = 10000;
    std::map<std::string, Injection> injections;
    // Counts from 1 per function; clearRecordedCalls resets it, so "#N" injections count again
    // from that point.
    std::map<std::string, unsigned> callCounts;
};

Recorder& recorder()
{
    // Allocated and never freed, so no destructor can run while another thread still records.
    static Recorder* r = new Recorder;
    return *r;
}

bool parseInt(const std::string& text, long& value)
{
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 accepts "0x10" as 16 and "010" as octal 8. Trailing characters, as in the "y" of
    // "x=y", or a value out of range for long make it fail.
    value = std::strtol(text.c_str(), &end, 0);
    return errno == 0 && end != nullptr && *end == '\0';
}

// "name=value" or "name#N=value", separated by commas; malformed entries are skipped.
void parseInjections(const char* text, std::map<std::string, Injection>& out)
{
    std::string all(text);
    size_t start = 0;
    // The `<=` visits an empty last entry after a trailing comma and an empty text's one entry;
    // both lack '=' and are skipped.
    while (start <= all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string::npos)
            end = all.size();
        const std::string entry = all.substr(start, end - start);
        start = end + 1;
        const size_t eq = entry.find('=');
        if (eq == std::string::npos)
            continue;
        std::string name = entry.substr(0, eq);
        long value = 0;
        if (!parseInt(entry.substr(eq + 1), value))
            continue;
        const size_t hash = name.find('#');
        if (hash == std::string::npos) {
            // A later entry for the same name overwrites an earlier one.
            out[name].every = static_cast<int>(value);
            out[name].hasEvery = true;
            continue;
        }
        long call = 0;
        // "name#0" and a non-numeric call number are skipped, because calls count from 1.
        if (!parseInt(name.substr(hash + 1), call) || call < 1)
            continue;
        name.resize(hash);
        out[name].nth[static_cast<unsigned>(call)] = static_cast<int>(value);
    }
}

// Caller holds the mutex.
void configure(Recorder& r)
{
    if (r.configured)
        return;
    // Set before opening, so a failed open is not retried; traceFd then stays -1 and lines go to
    // memory only.
    r.configured = true;
    if (const char* path = std::getenv("LORNI_TRACE"); path != nullptr && *path != '\0')
        r.traceFd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (const char* results = std::getenv("LORNI_RESULTS"); results != nullptr)
        parseInjections(results, r.injections);
}

std::string hexBytes(const void* data, size_t length)
{
    std::string out;
    const auto* bytes = static_cast<const unsigned char*>(data);
    char two[4];
    for (size_t i = 0; i < length; ++i) {
        // Two hex digits, a leading blank after the first byte and the terminator fit the four
        // bytes of `two`.
        std::snprintf(two, sizeof(two), i == 0 ? "%02x" : " %02x", bytes[i]);
        out += two;
    }
    return out;
}

// Records one call and returns its result (0 unless injected).
int record(const char* function, const std::string& arguments)
{
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    configure(r);
    // operator[] starts a function's count at 0, so its first call is number 1.
    const unsigned call = ++r.callCounts[function];
    int result = 0;
    bool injected = false;
    const auto found = r.injections.find(function);
    if (found != r.injections.end()) {
        // With "f=1,f#2=5", call 2 returns 5 and every other call returns 1.
        const auto nth = found->second.nth.find(call);
        if (nth != found->second.nth.end()) {
            result = nth->second;
            injected = true;
        } else if (found->second.hasEvery) {
            result = found->second.every;
            injected = true;
        }
    }
    std::string line = std::string(function) + " " + arguments + " -> " + std::to_string(result);
    if (injected)
        line += " (injected)";
    if (r.traceFd >= 0) {
        const std::string withNewline = line + "\n";
        // One write per line: O_APPEND keeps lines whole even when processes share the file.
        (void)!::write(r.traceFd, withNewline.data(), withNewline.size());
    }
    r.memory.push_back(std::move(line));
    while (r.memory.size() > r.memoryLimit)
        r.memory.pop_front();
    return result;
}

} // namespace

std::string describe(const mpls_4_ppp_t& record)
{
    // Copied out of the packed record so the helpers get a plain value, not a reference into it.
    const uint32_t entry = record.labelEntry;
    char text[160];
    // Labels have 20 bits, so five hex digits hold every label.
    std::snprintf(text, sizeof(text), "{id=%u ipcp=%u label=0x%05x tc=%u s=%u ttl=%u} bytes=", record.id,
                  record.ipcp, labelOf(entry), trafficClassOf(entry), bottomOf(entry) ? 1u : 0u, ttlOf(entry));
    // The raw bytes follow in memory order, so host byte order and the reserved byte show in the
    // trace.
    return text + hexBytes(&record, sizeof(record));
}

std::string describe(const hdrcomp_params_t& record)
{
    char text[200];
    std::snprintf(text, sizeof(text),
                  "{id=%u enable=%u max_period=%u max_time=%u max_header=%u tcp_space=%u non_tcp_space=%u} bytes=",
                  record.id, record.enable, record.max_period, record.max_time, record.max_header, record.tcp_space,
                  record.non_tcp_space);
    return text + hexBytes(&record, sizeof(record));
}

std::vector<std::string> recordedCalls()
{
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Copies the queue so the caller can use the lines without holding the mutex.
    return std::vector<std::string>(r.memory.begin(), r.memory.end());
}

void clearRecordedCalls()
{
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.memory.clear();
    r.callCounts.clear();
}

void setMemoryLimit(size_t lines)
{
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.memoryLimit = lines;
    // Lowering the limit trims the oldest lines at once.
    while (r.memory.size() > r.memoryLimit)
        r.memory.pop_front();
}

void injectResult(const std::string& function, int result, unsigned call)
{
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Reading the environment first means a later configure cannot overwrite this entry with one
    // from LORNI_RESULTS.
    configure(r);
    if (call == 0) {
        r.injections[function].every = result;
        r.injections[function].hasEvery = true;
    } else {
        r.injections[function].nth[call] = result;
    }
}

void clearInjectedResults()
{
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Configuring first keeps environment entries from coming back after the clear.
    configure(r);
    r.injections.clear();
}

} // namespace lorni

int nubo_ppp_enablePppUplane()
{
    return lorni::record("nubo_ppp_enablePppUplane", "()");
}

int nubo_mpls_setMpls4Ppp(const mpls_4_ppp_t& record)
{
    return lorni::record("nubo_mpls_setMpls4Ppp", lorni::describe(record));
}

int nubo_mpls_enableIpcpEncapsulation(uint8_t enable, uint8_t id)
{
    return lorni::record("nubo_mpls_enableIpcpEncapsulation",
                         "enable=" + std::to_string(enable) + " id=" + std::to_string(id));
}

int nubo_mpls_deleteMpls4Ppp(uint8_t link)
{
    return lorni::record("nubo_mpls_deleteMpls4Ppp", "link=" + std::to_string(link));
}

int nubo_mpls_deleteMpls4PppBundle(uint8_t id)
{
    return lorni::record("nubo_mpls_deleteMpls4PppBundle", "id=" + std::to_string(id));
}

int nubo_set_iphdr_compression(uint8_t id, const hdrcomp_params_t& record)
{
    // The id argument and the record's own id are both traced, since they can differ.
    return lorni::record("nubo_set_iphdr_compression", "id=" + std::to_string(id) + " " + lorni::describe(record));
}
