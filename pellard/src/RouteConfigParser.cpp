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
#include <ini.h>
#include <syslog.h>
#include <unistd.h>

namespace {

unsigned long number(const char* value)
{
    return std::strtoul(value, nullptr, 0);
}

void refuseRouteValue(const char* section, const char* name, const std::string& value)
{
    syslog(LOG_WARNING, "Parsing failed for route '%s' [%s, %s]", section, name, value.c_str());
}

// An address key's own value must at least be an address of the family its text names.
bool takesAddress(const char* value)
{
    unsigned char bytes[16];
    return *value == '\0' || inet_pton(std::strchr(value, '.') != nullptr ? AF_INET : AF_INET6, value, bytes) == 1;
}

// The code of a key as the table has it; false for a key the table does not hold. A
// walk of the table's names, first letters compared before whole names: cheaper than
// building a string for every line of a large file.
template <typename Code>
bool keyCode(const std::map<std::string, Code>& table, const char* name, Code& code)
{
    for (const auto& entry : table) {
        if (entry.first[0] == name[0] && std::strcmp(entry.first.c_str(), name) == 0) {
            code = entry.second;
            return true;
        }
    }
    return false;
}

int routeLine(RouteConfig& route, const char* section, const char* name, const char* value)
{
    ConfigStringValue key;
    if (!keyCode(initConfigStringMap(), name, key) || key == ConfigStringValue::triggerSock) {
        syslog(LOG_INFO, "Unable to parse unknown parameter[%s]", name);
        return 0;
    }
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

int ruleLine(RuleConfig& rule, const char* section, const char* name, const char* value)
{
    RuleConfigStringValue key;
    if (!keyCode(initRuleConfigStringMap(), name, key)) {
        syslog(LOG_WARNING, "Unable to parse unknown parameter[%s]", name);
        return 0;
    }
    switch (key) {
    case RuleConfigStringValue::order:
        rule.order = static_cast<uint16_t>(number(value));
        return 1;
    case RuleConfigStringValue::tableId:
        rule.tableId = static_cast<uint8_t>(number(value));
        return 1;
    case RuleConfigStringValue::source:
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
            return 1;
        }
        syslog(LOG_WARNING, "Parsing failed for rule '%s' [%s, %s]", section, name, value);
        return 0;
    }
    }
    return 0;
}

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
    Config* config;
    std::string section;
    bool valid = false;
    enum class Kind { common, route, rule, unknown } kind = Kind::unknown;
    RouteConfig* route = nullptr;
    RuleConfig* rule = nullptr;

    void moveTo(const char* name)
    {
        if (valid && std::strcmp(section.c_str(), name) == 0)
            return;
        section = name;
        valid = true;
        route = nullptr;
        rule = nullptr;
        // Substrings tested in this order: common, route, rule.
        if (std::strstr(name, "common") != nullptr) {
            kind = Kind::common;
        } else if (std::strstr(name, "route") != nullptr) {
            kind = Kind::route;
            route = &config->routes.try_emplace(config->routes.end(), section)->second;
        } else if (std::strstr(name, "rule") != nullptr) {
            kind = Kind::rule;
            rule = &config->rules.try_emplace(config->rules.end(), section)->second;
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
            return routeLine(*cursor.route, section, name, value);
        case SectionCursor::Kind::rule:
            return ruleLine(*cursor.rule, section, name, value);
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
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof(buffer))) != 0) {
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                ::close(fd);
                return false;
            }
            bytes.append(buffer, static_cast<size_t>(n));
            if (bytes.size() > limit) {
                ::close(fd);
                return false;
            }
        }
        ::close(fd);
        return true;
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
    SectionCursor cursor{config, std::string()};
    FileText text;
    const int result = text.load(configFile) ? ini_parse_stream(&FileText::line, &text, &cursorHandler, &cursor) : -1;
    if (result != 0 || !routesConsistent(*config)) {
        syslog(LOG_ERR, "Parsing configuration file %s failed", configFile.c_str());
        delete config;
        return nullptr;
    }
    return config;
}

int RouteConfigParser::iniHandler(void* user, const char* section, const char* name, const char* value)
{
    SectionCursor cursor{static_cast<Config*>(user), std::string()};
    return handleLine(cursor, section, name, value);
}
