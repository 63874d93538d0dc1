#pragma once

#include <cstdint>
#include <string>

namespace oam {
namespace tolk {

// Address of a communication point: its node-internal number and its socket path.
class Address {
public:
    Address() = default;
    Address(std::uint32_t pelad, std::string path) : pelad_(pelad), path_(std::move(path)) {}

    std::uint32_t pelad() const { return pelad_; }
    std::string const& path() const { return path_; }

private:
    std::uint32_t pelad_ = 0;
    std::string path_;
};

} // namespace tolk
} // namespace oam
