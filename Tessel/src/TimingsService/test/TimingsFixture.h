#pragma once

// The timings service in the test's own process: a deployment on the test's event loop
// holding the station fixture, the service on its own view with the real factory and a
// loopback onto that loop, and a calculator view through which the test reads the tasks
// and writes results as a calculator component would. Log records are captured.

#include "TimingsService/OamLoopback.h"
#include "TimingsService/StateFactory.h"
#include "TimingsService/TimingsService.h"

#include "mave/Classes.h"
#include "mave/ServiceDeployment.h"
#include "oam/detail/EventLoop.h"
#include "oam/detail/EventLoopback.h"

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <string>
#include <syslog.h>
#include <vector>

namespace tstest {

using mave::DistName;
using mave::MoBaseT;
using mave::storage::MoBaseCPtr;

extern const std::string root;      // the TESSEL of the station
extern const std::string bbtop1;    // BBTOP_M-1: two timing groups, served by CALCULATION_GROUP-1
extern const std::string group1;    // its calculation group
extern const std::string tg1;       // TIMING_GROUP-1: CELL_M-1 (local) and CELL_M-2 (remote) channels
extern const std::string tg2;       // TIMING_GROUP-2: CELL_M-3's channel, reference flag 1

// A channel of BBTOP_M-1: ch(1, 2) is CELL_M-1/CHANNEL_M-2.
std::string ch(int cell, int channel);

struct LogRecord {
    int priority;
    std::string text;
};

// Counts the jobs posted.
class EventLoopback : public oam::detail::EventLoopback {
public:
    using oam::detail::EventLoopback::EventLoopback;
    void post(boost::function<void()> job) override
    {
        ++posted;
        oam::detail::EventLoopback::post(std::move(job));
    }
    int posted = 0;
};

class Timings : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // Commits MOs (and deletes names) through the calculator view; false when refused.
    bool write(std::vector<MoBaseCPtr> const& mos, std::vector<std::string> const& deleted = {});
    template <class T>
    static MoBaseCPtr mo(std::string const& dn, T const& data = T())
    {
        return boost::make_shared<MoBaseT<T>>(DistName(dn), data);
    }
    // Writes a CALCULATE_TIMINGS_REQ below the root and hands it to the service.
    std::string request(std::vector<std::string> const& channels, unsigned id = 1, std::uint8_t flag = 0,
                        std::string const& parent = root);
    // Runs the loop until nothing is left to do.
    void settle();
    // Writes request `id` and answers its timing-groups task with every channel successful.
    std::string throughGroups(std::vector<std::string> const& channels, unsigned id, std::uint8_t flag = 0);
    static MoBaseCPtr timingGroup(std::string const& dn, std::vector<std::string> channels, std::uint8_t flag);

    std::vector<MoBaseCPtr> all(mave::ClassName const& className) const;
    template <class T>
    std::vector<boost::shared_ptr<MoBaseT<T> const>> all() const
    {
        std::vector<boost::shared_ptr<MoBaseT<T> const>> typed;
        for (auto const& mo : all(MoBaseT<T>::className))
            typed.push_back(boost::static_pointer_cast<MoBaseT<T> const>(mo));
        return typed;
    }
    template <class T>
    std::vector<std::string> names() const
    {
        std::vector<std::string> dns;
        for (auto const& mo : all(MoBaseT<T>::className))
            dns.push_back(mo->getDistName().getString());
        return dns;
    }
    // Writes `data` as result number `n` below the task.
    template <class T>
    bool answer(std::string const& task, T const& data, int n = 1)
    {
        return write({mo<T>(task + "/" + std::string(MoBaseT<T>::className) + "-" + std::to_string(n), data)});
    }
    // The CALCULATE_TIMINGS_RESULTs below a request.
    std::vector<boost::shared_ptr<MoBaseT<mave::CALCULATE_TIMINGS_RESULT> const>> results(std::string const& request) const;
    // The one result of a request; fails the test when there is not exactly one.
    mave::CALCULATE_TIMINGS_RESULT resultOf(std::string const& request) const;

    // Answers the tasks there are now, as a well-behaved calculator would: every channel
    // succeeds, with reference values `ul` and `dl`.
    void answerTimingGroups(std::string const& task);
    void answerReferences(int ul = 100, int dl = 60);
    void answerAxc();
    void answerOffsets();

    std::vector<std::string> texts() const;
    bool logged(std::string const& text) const;
    bool logged(int priority, std::string const& text) const;
    std::size_t count(std::string const& text) const;

    oam::detail::EventLoop loop;
    EventLoopback loopback{loop};
    std::unique_ptr<mave::ServiceDeployment> deployment;
    std::shared_ptr<mave::ImView> calculator;
    std::shared_ptr<mave::ImView> view;
    std::shared_ptr<tessel::ts::StateFactory> factory;
    std::shared_ptr<tessel::ts::TimingsService> service;
    std::size_t startSize = 0;
};

// The station without BBTOP_M-1's delays in use: the AxC phase's tests set the ones
// they need, and elsewhere they would only add recalculations of neighbours.
class TimingsWithoutDelays : public Timings {
public:
    void SetUp() override;
};

// Channel lists of results as plain vectors for comparisons.
std::vector<std::vector<std::string>> failedGroups(mave::CALCULATE_TIMINGS_RESULT const& result);

} // namespace tstest
