#pragma once

#include "daemon/RunInterface.h"

#include <string>

namespace quillet {

// This daemon reads no configuration; the record only satisfies the framework.
struct Config {
    std::string unused;
};

// Never opens the ini file and never fails.
class QuilletConfigParser : public ParserInterface<Config> {
public:
    explicit QuilletConfigParser(const std::string& path) : path(path) {}
    Config* parse() override { return new Config(); }

private:
    std::string path;
};

} // namespace quillet
