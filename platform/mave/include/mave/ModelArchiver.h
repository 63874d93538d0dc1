#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace mave {

namespace detail {
class Model;
}

// What loading the persisted model gave.
enum ModelLoadStatus : std::int32_t {
    ModelLoadStatus_None = 0,     // nothing was asked
    ModelLoadStatus_Loaded = 1,   // the fixture was loaded
    ModelLoadStatus_NoModel = 2,  // no fixture was named
    ModelLoadStatus_Failed = 3,   // the fixture could not be read or was refused
};

// Writes the model of a deployment back to its fixture file.
class ModelArchiver {
public:
    ModelArchiver(std::weak_ptr<detail::Model> model, std::string path);
    virtual ~ModelArchiver();
    // Writes every MO of the store to the file (replaced whole); false when the model is
    // gone or the file cannot be written.
    virtual bool archive();
    std::string const& path() const { return path_; }

private:
    std::weak_ptr<detail::Model> model_;
    std::string path_;
};

} // namespace mave
