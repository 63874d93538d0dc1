#pragma once

#include "daemon/RunInterface.h"
#include "pellard/Config.h"

#include <memory>
#include <string>

// Reads Pellard's ini file into a Config with the packaged inih reader.
//
// Sections are told apart by their names: one containing "common" holds "triggerSock";
// else one containing "route" is a route, else one containing "rule" a rule. Numbers are
// read as strtoul(value, 0, 0) reads them (0x.. hex, 0.. octal) and cut to their field.
// Each refused line is logged; any refused line, or a file that cannot be read, fails the
// whole parse. Addresses are checked strictly: a destination, gateway or preferred source
// that is not an address of the route's family, or a prefix longer than the family
// allows, is refused.
//
// A parser that has read the file keeps it, cut into blocks of one section each with
// what each did: the next parse takes over the blocks that come back unchanged and has
// inih read only the others, to the same result and the same log lines. Once told that
// the service took its last reading, the next one holds only the route sections whose
// blocks changed, came or went (Config::routeChangesOnly): a reload of a large file that
// changes little does not make every route again.
class RouteConfigParser : public ParserInterface<Config> {
public:
    explicit RouteConfigParser(const std::string& configFile);
    ~RouteConfigParser() override;
    RouteConfigParser(const RouteConfigParser&) = delete;
    RouteConfigParser& operator=(const RouteConfigParser&) = delete;

    // A new Config owned by the caller, or null when the file was refused.
    Config* parse() override;
    void readingTaken(bool taken) override;

    // The reader's callback: `user` is the Config being filled; 1 takes the line, 0
    // refuses it.
    static int iniHandler(void* user, const char* section, const char* name, const char* value);

private:
    struct Memo;

    std::string configFile;
    std::unique_ptr<Memo> memo;
};
