#include "pellard/RouteConfigParser.h"

#include "Address.h"
#include "pellard/Route.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <ini.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

unsigned long number(const char* value)
{
    return std::strtoul(value, nullptr, 0);
}

void refuseRouteValue(const char* section, const char* name, const std::string& value)
{
    syslog(LOG_WARNING, "Parsing failed for route '%s' [%s, %s]", section, name, value.c_str());
}

void refuseRuleValue(const char* section, const char* name, const std::string& value)
{
    syslog(LOG_WARNING, "Parsing failed for rule '%s' [%s, %s]", section, name, value.c_str());
}

// An address key's own value must at least be an address of the family its text names.
bool takesAddress(const char* value)
{
    unsigned char bytes[16];
    return *value == '\0' || inet_pton(std::strchr(value, '.') != nullptr ? AF_INET : AF_INET6, value, bytes) == 1;
}

// The code of a key as the table has it; false for a key the table does not hold. The
// table's names are sorted once by first letter, so a line costs a compare or two rather
// than a string built and a tree walked for each line of a large file.
template <typename Code>
bool keyCode(const std::map<std::string, Code>& table, const char* name, Code& code)
{
    struct Index {
        std::vector<std::pair<const char*, Code>> byFirst[256];
        explicit Index(const std::map<std::string, Code>& t)
        {
            for (const auto& entry : t)
                byFirst[static_cast<unsigned char>(entry.first[0])].emplace_back(entry.first.c_str(), entry.second);
        }
    };
    // The tables are built before main and never change (one Index per table).
    static const Index index(table);
    for (const auto& [text, value] : index.byFirst[static_cast<unsigned char>(name[0])]) {
        if (std::strcmp(text, name) == 0) {
            code = value;
            return true;
        }
    }
    return false;
}

uint32_t bit(ConfigStringValue key)
{
    return 1u << static_cast<unsigned>(key);
}

uint32_t bit(RuleConfigStringValue key)
{
    return 1u << static_cast<unsigned>(key);
}

// Sets the field of the line's key; `fields` gets the key's bit when a value was stored.
int routeLine(RouteConfig& route, const char* section, const char* name, const char* value, uint32_t& fields)
{
    ConfigStringValue key;
    if (!keyCode(initConfigStringMap(), name, key) || key == ConfigStringValue::triggerSock) {
        syslog(LOG_INFO, "Unable to parse unknown parameter[%s]", name);
        return 0;
    }
    fields |= bit(key);
    switch (key) {
    case ConfigStringValue::destination:
    case ConfigStringValue::gateway:
    case ConfigStringValue::prefsource:
        if (!takesAddress(value)) {
            refuseRouteValue(section, name, value);
            return 0;
        }
        (key == ConfigStringValue::destination ? route.destination
         : key == ConfigStringValue::gateway   ? route.gateway
                                               : route.prefsource) = value;
        return 1;
    case ConfigStringValue::prefix:
        route.prefix = static_cast<uint32_t>(number(value));
        return 1;
    case ConfigStringValue::mtu:
        route.mtu = static_cast<uint32_t>(number(value));
        return 1;
    case ConfigStringValue::preference:
        route.preference = static_cast<uint32_t>(number(value));
        return 1;
    case ConfigStringValue::tableId:
        route.tableId = static_cast<uint32_t>(number(value));
        return 1;
    case ConfigStringValue::triggerId:
        route.triggerId = value;
        return 1;
    case ConfigStringValue::triggerSock:
        break;
    }
    return 0;
}

int ruleLine(RuleConfig& rule, const char* section, const char* name, const char* value, uint32_t& fields)
{
    RuleConfigStringValue key;
    if (!keyCode(initRuleConfigStringMap(), name, key)) {
        syslog(LOG_WARNING, "Unable to parse unknown parameter[%s]", name);
        return 0;
    }
    if (key != RuleConfigStringValue::fwmark)
        fields |= bit(key);
    switch (key) {
    case RuleConfigStringValue::order:
        rule.order = static_cast<uint16_t>(number(value));
        return 1;
    case RuleConfigStringValue::tableId:
        rule.tableId = static_cast<uint8_t>(number(value));
        return 1;
    case RuleConfigStringValue::source:
        // Matched against addresses and sent to the kernel: a whole address or nothing.
        if (!takesAddress(value)) {
            refuseRuleValue(section, name, value);
            return 0;
        }
        rule.source = value;
        return 1;
    case RuleConfigStringValue::prefix:
        rule.prefix = static_cast<uint32_t>(number(value));
        return 1;
    case RuleConfigStringValue::fwmark: {
        const auto mark = static_cast<int32_t>(static_cast<uint32_t>(number(value)));
        if (mark == 0)
            return 1;
        if (mark >= 1 && mark <= 99) {
            rule.fwmark = static_cast<uint32_t>(mark);
            fields |= bit(key);
            return 1;
        }
        refuseRuleValue(section, name, value);
        return 0;
    }
    }
    return 0;
}

// The fields of `from` whose bits are in `fields`, over `to`.
void mergeFields(RouteConfig& to, const RouteConfig& from, uint32_t fields)
{
    using K = ConfigStringValue;
    if (fields & bit(K::destination))
        to.destination = from.destination;
    if (fields & bit(K::prefix))
        to.prefix = from.prefix;
    if (fields & bit(K::gateway))
        to.gateway = from.gateway;
    if (fields & bit(K::mtu))
        to.mtu = from.mtu;
    if (fields & bit(K::prefsource))
        to.prefsource = from.prefsource;
    if (fields & bit(K::preference))
        to.preference = from.preference;
    if (fields & bit(K::tableId))
        to.tableId = from.tableId;
    if (fields & bit(K::triggerId))
        to.triggerId = from.triggerId;
}

void mergeFields(RuleConfig& to, const RuleConfig& from, uint32_t fields)
{
    using K = RuleConfigStringValue;
    if (fields & bit(K::order))
        to.order = from.order;
    if (fields & bit(K::tableId))
        to.tableId = from.tableId;
    if (fields & bit(K::source))
        to.source = from.source;
    if (fields & bit(K::prefix))
        to.prefix = from.prefix;
    if (fields & bit(K::fwmark))
        to.fwmark = from.fwmark;
}

// Sections as they come in the file, each with the fields its lines set. A section that
// comes back later in the file comes back as a second record, merged into the first at
// the end. Put into the map in name order at the end: one insertion per section in file
// order would cost a walk of the growing tree each.
template <typename Record>
struct Staged {
    std::vector<std::string> names;
    std::vector<Record> records;
    std::vector<uint32_t> fields;

    Record& add(const std::string& name)
    {
        // All three or none: the lists stay in step even when memory runs out.
        names.push_back(name);
        try {
            records.emplace_back();
            try {
                fields.push_back(0);
            } catch (...) {
                records.pop_back();
                throw;
            }
        } catch (...) {
            names.pop_back();
            throw;
        }
        return records.back();
    }

    void into(std::map<std::string, Record>& map)
    {
        std::vector<size_t> order(names.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
        for (size_t i = 0; i < order.size();) {
            size_t j = i + 1;
            Record merged = std::move(records[order[i]]);
            for (; j < order.size() && names[order[j]] == names[order[i]]; ++j)
                mergeFields(merged, records[order[j]], fields[order[j]]);
            map.emplace_hint(map.end(), std::move(names[order[i]]), std::move(merged));
            i = j;
        }
    }
};

// What a line cannot show alone: the gateway and source must be of the destination's
// family, and the prefix must fit it, whatever order the keys came in.
bool routesConsistent(const Config& config)
{
    bool ok = true;
    for (const auto& [section, route] : config.routes) {
        const int family = getIpType(route.destination);
        for (const auto& [name, value] : {std::make_pair("gateway", &route.gateway),
                                          std::make_pair("prefsource", &route.prefsource)}) {
            // Each line was checked as an address of the family its text names; only
            // a text of the other family needs a second look (it fails it).
            if (!value->empty() && getIpType(*value) != family && !pellard::isAddress(*value, family)) {
                refuseRouteValue(section.c_str(), name, *value);
                ok = false;
            }
        }
        if (route.prefix > pellard::maxPrefix(family)) {
            refuseRouteValue(section.c_str(), "prefix", std::to_string(route.prefix));
            ok = false;
        }
    }
    return ok;
}

// A rule's source prefix must fit the source's family (without a source the rule is
// "from all" and the prefix is not used).
bool rulesConsistent(const Config& config)
{
    bool ok = true;
    for (const auto& [section, rule] : config.rules) {
        if (!rule.source.empty() && rule.prefix > pellard::maxPrefix(getIpType(rule.source))) {
            refuseRuleValue(section.c_str(), "prefix", std::to_string(rule.prefix));
            ok = false;
        }
    }
    return ok;
}

} // namespace

RouteConfigParser::RouteConfigParser(const std::string& configFile) : configFile(configFile)
{
    syslog(LOG_INFO, "RouteConfigParser created with configFile[%s]", configFile.c_str());
}

namespace {

// Where the lines of the current section go. The reader hands over a section's lines one
// after the other, so its kind and record are looked up once per section, not per line
// (a file of thousands of routes would otherwise spend its parse in map lookups).
struct SectionCursor {
    Config* config = nullptr;
    // Null: lines go straight into the configuration's maps.
    Staged<RouteConfig>* stagedRoutes = nullptr;
    Staged<RuleConfig>* stagedRules = nullptr;
    std::string section;
    bool valid = false;
    enum class Kind { common, route, rule, unknown } kind = Kind::unknown;
    RouteConfig* route = nullptr;
    RuleConfig* rule = nullptr;
    uint32_t* fields = nullptr;
    uint32_t ignored = 0;

    void moveTo(const char* name)
    {
        if (valid && std::strcmp(section.c_str(), name) == 0)
            return;
        section = name;
        valid = true;
        route = nullptr;
        rule = nullptr;
        fields = &ignored;
        // Substrings tested in this order: common, route, rule.
        if (std::strstr(name, "common") != nullptr) {
            kind = Kind::common;
        } else if (std::strstr(name, "route") != nullptr) {
            kind = Kind::route;
            if (stagedRoutes != nullptr) {
                route = &stagedRoutes->add(section);
                fields = &stagedRoutes->fields.back();
            } else {
                route = &config->routes.try_emplace(config->routes.end(), section)->second;
            }
        } else if (std::strstr(name, "rule") != nullptr) {
            kind = Kind::rule;
            if (stagedRules != nullptr) {
                rule = &stagedRules->add(section);
                fields = &stagedRules->fields.back();
            } else {
                rule = &config->rules.try_emplace(config->rules.end(), section)->second;
            }
        } else {
            kind = Kind::unknown;
        }
    }
};

int handleLine(SectionCursor& cursor, const char* section, const char* name, const char* value)
{
    // Called from C: nothing may be thrown through the reader.
    try {
        cursor.moveTo(section);
        switch (cursor.kind) {
        case SectionCursor::Kind::common: {
            ConfigStringValue key;
            if (keyCode(initConfigStringMap(), name, key) && key == ConfigStringValue::triggerSock) {
                cursor.config->triggerSock = value;
                return 1;
            }
            syslog(LOG_INFO, "Unknown value:%s in COMMON", value);
            return 0;
        }
        case SectionCursor::Kind::route:
            return routeLine(*cursor.route, section, name, value, *cursor.fields);
        case SectionCursor::Kind::rule:
            return ruleLine(*cursor.rule, section, name, value, *cursor.fields);
        case SectionCursor::Kind::unknown:
            break;
        }
        syslog(LOG_WARNING, "Unknown section:%s in ini file", section);
        return 0;
    } catch (const std::exception& e) {
        // A failed allocation: forget the cursor, it may point at nothing.
        cursor.valid = false;
        syslog(LOG_ERR, "Parsing failed in section '%s': %s", section, e.what());
        return 0;
    }
}

int cursorHandler(void* user, const char* section, const char* name, const char* value)
{
    return handleLine(*static_cast<SectionCursor*>(user), section, name, value);
}

// The whole file in memory, handed to the reader line by line exactly as fgets(3) would
// hand it (up to a newline or num - 1 bytes, NUL bytes included), without the locking
// and byte-wise copying of a FILE stream.
struct FileText {
    // Far beyond any configuration; a path such as /dev/zero must not fill the memory.
    static constexpr size_t limit = 64u << 20;

    std::string bytes;
    size_t next = 0;

    bool load(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        // Read straight into place, sized by the file (grown when it is not a plain file).
        struct stat st {};
        size_t capacity = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536;
        bool ok = true;
        size_t length = 0;
        for (;;) {
            if (capacity > limit + 1) {
                ok = false;
                break;
            }
            bytes.resize(capacity);
            const ssize_t n = ::read(fd, &bytes[length], capacity - length);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                ok = false;
                break;
            }
            if (n == 0)
                break;
            length += static_cast<size_t>(n);
            if (length == capacity)
                capacity *= 2;
        }
        ::close(fd);
        bytes.resize(length);
        return ok;
    }

    static char* line(char* out, int num, void* stream)
    {
        auto* text = static_cast<FileText*>(stream);
        if (num < 2 || text->next >= text->bytes.size())
            return nullptr;
        const size_t left = text->bytes.size() - text->next;
        const size_t most = std::min(left, static_cast<size_t>(num - 1));
        const char* start = text->bytes.data() + text->next;
        const void* newline = std::memchr(start, '\n', most);
        const size_t length = newline != nullptr ? static_cast<const char*>(newline) - start + 1 : most;
        std::memcpy(out, start, length);
        out[length] = '\0';
        text->next += length;
        return out;
    }
};

} // namespace

Config* RouteConfigParser::parse()
{
    auto* config = new Config();
    Staged<RouteConfig> routes;
    Staged<RuleConfig> rules;
    SectionCursor cursor;
    cursor.config = config;
    cursor.stagedRoutes = &routes;
    cursor.stagedRules = &rules;
    FileText text;
    int result = text.load(configFile) ? ini_parse_stream(&FileText::line, &text, &cursorHandler, &cursor) : -1;
    try {
        routes.into(config->routes);
        rules.into(config->rules);
    } catch (const std::exception& e) {
        syslog(LOG_ERR, "Parsing failed: %s", e.what());
        result = -1;
    }
    if (result == 0) {
        // Both run, so that every refused value is logged.
        const bool routesOk = routesConsistent(*config);
        const bool rulesOk = rulesConsistent(*config);
        if (!routesOk || !rulesOk)
            result = -1;
    }
    if (result != 0) {
        syslog(LOG_ERR, "Parsing configuration file %s failed", configFile.c_str());
        delete config;
        return nullptr;
    }
    return config;
}

int RouteConfigParser::iniHandler(void* user, const char* section, const char* name, const char* value)
{
    SectionCursor cursor;
    cursor.config = static_cast<Config*>(user);
    return handleLine(cursor, section, name, value);
}
