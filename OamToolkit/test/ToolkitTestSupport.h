#pragma once

// What the toolkit's tests share: a recorder of log records (in place of syslog), and a
// model deployment on a loop of the test's thread with a model service in front of it.

#include "TestMaveService.h"
#include "maveService/IMaveService.h"

#include "mave/Classes.h"
#include "mave/ServiceDeployment.h"
#include "oam/detail/EventLoop.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace toolkittest {

struct LogLine {
    int priority;
    std::string text;
};

// Records every log record written while it lives.
class LogRecorder {
public:
    LogRecorder();
    ~LogRecorder();
    LogRecorder(LogRecorder const&) = delete;
    LogRecorder& operator=(LogRecorder const&) = delete;

    std::vector<LogLine> const& lines() const;
    std::vector<std::string> texts() const;
    // Records whose text contains `part`.
    std::vector<LogLine> containing(std::string const& part) const;
    std::size_t count(int priority, std::string const& text) const;
    bool has(int priority, std::string const& text) const { return count(priority, text) != 0; }
    void clear();
};

template <class T>
mave::ClassName const& cls()
{
    return mave::MoBaseT<T>::className;
}

template <class T>
boost::shared_ptr<mave::MoBaseT<T>> mo(std::string const& dn, T data = T{})
{
    return boost::make_shared<mave::MoBaseT<T>>(mave::DistName(dn), data);
}

std::vector<std::string> names(std::vector<mave::storage::MoBaseCPtr> const& mos);
std::vector<std::string> names(std::vector<mave::DistName> const& dns);

// A deployment on a loop of this thread. load() puts MOs in as a peer would (so
// "local" flags count); a view of everything reads and writes the store directly.
class ModelTest : public ::testing::Test {
protected:
    ModelTest();
    ~ModelTest() override;

    // A new, empty deployment in place of the current one.
    void reset();
    void load(std::vector<mave::storage::MoBaseCPtr> const& mos, std::vector<bool> const& local = {});
    // Runs every queued delivery and job.
    void drain();
    std::shared_ptr<mave::ImView> newView(std::vector<mave::ClassName> const& classes = {},
                                          boost::optional<mave::DistName> const& root = boost::none);
    // The whole store, read and written directly.
    mave::ImView& store() { return *all_; }
    mave::storage::MoBaseCPtr get(std::string const& dn) { return all_->getMo(mave::DistName(dn)); }
    bool exists(std::string const& dn) { return static_cast<bool>(get(dn)); }
    // Every later commit that writes an MO of the class fails as a refused commit.
    void refuseClass(mave::ClassName refused)
    {
        deployment->setCommitVeto(
            [refused](std::vector<mave::storage::MoBaseCPtr> const& writes, std::vector<mave::DistName> const&) {
                for (auto const& w : writes)
                    if (w->getClassName() == refused)
                        return true;
                return false;
            });
    }

    oam::detail::EventLoop loop;
    std::unique_ptr<mave::ServiceDeployment> deployment;
    LogRecorder log;

private:
    std::shared_ptr<mave::ImView> all_;
};

} // namespace toolkittest
