// What main hands the framework and the model service.
#include "Startup/Startup.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// All 22 classes must be in the interest set, and the unpublished and ignored sets must be empty.
// Comparing sets of strings ignores order, and the size check catches duplicates that a set would
// merge.
TEST(Startup, TheFilterHoldsTheProgramsClassesInItsSecondSet)
{
    const mave::Filter filter = tessel::prepareFilter();
    EXPECT_TRUE(filter.unpublished.empty());
    EXPECT_TRUE(filter.ignored.empty());
    std::set<std::string> texts;
    for (auto const& cls : filter.interest)
        texts.insert(std::string(cls));
    const std::set<std::string> expected = {
        "RAT", "TESSEL", "DCS", "CALCULATE_TIMING_GROUPS_RESULT", "BBTOP_M", "CONFIGURATION_REQ",
        "CALCULATE_TIMINGS_REQ", "CALCULATE_VM_LAYOUT_REQ", "CALCULATE_VM_LAYOUT_TASK", "CALCULATION_GROUP",
        "TIMINGS_CALC_RESULT", "CALCULATE_TIMING_OFFSETS_RESULT", "TIMING_GROUP",
        "CALCULATE_TIMING_REFERENCE_POINT_RESULT", "PATH", "RP301_PORTCONF_L", "AXCDELAY_L", "OBSAI_AXCDELAY_L",
        "OBSAI_PARAMS", "REF", "CELL_POLICY", "CELL_M"};
    // Guards the expected list itself against a repeated name.
    EXPECT_EQ(expected.size(), 22u);
    EXPECT_EQ(filter.interest.size(), 22u);
    EXPECT_EQ(texts, expected);
}

// The seven module ids run from 0x490000 upward by index, and only Core and TimingsService have
// flag 0.
TEST(Startup, TheLogModuleTable)
{
    ASSERT_EQ(tessel::logModuleCount, 7u);
    const char* names[] = {"Core", "MaveModule", "RuntimeViewService", "TesselSupervisor", "ComponentAgents",
                           "RequestHandlers", "TimingsService"};
    const unsigned flags[] = {0, 1, 1, 1, 1, 1, 0};
    for (unsigned i = 0; i < 7; ++i) {
        EXPECT_EQ(tessel::logModules[i].module, 0x490000u + i);
        EXPECT_EQ(tessel::logModules[i].flag, flags[i]);
        EXPECT_STREQ(tessel::logModules[i].name, names[i]);
    }
}

TEST(Startup, TheFrameworkConfiguration)
{
    const oam::Configuration c = tessel::startupConfiguration();
    EXPECT_EQ(c.moduleGroup, 0x49u);
    EXPECT_EQ(c.logModules, tessel::logModules);
    EXPECT_EQ(c.logModuleCount, 7u);
    EXPECT_EQ(c.userName, "btssw");
    EXPECT_EQ(c.workingDirectory, "/");
    // The eight on/off fields are compared as one vector, so a failure shows all of them together.
    const std::vector<unsigned> bytes = {c.logToSyslog, c.instanceCount, c.realTime, c.watchdog,
                                         c.coreDumps,   c.daemonize,     c.supervised, c.heartbeat};
    EXPECT_EQ(bytes, (std::vector<unsigned>{1, 1, 0, 0, 0, 0, 1, 1}));
    // 900 seconds expressed in framework ticks.
    EXPECT_EQ(c.shutdownTimeout.ticks(), 900 * oam::time::Duration::ticksPerSecond_);
    // The framework's own defaults for the communication point.
    EXPECT_TRUE(c.communicationPoint.empty());
    EXPECT_EQ(c.pelad, 0u);
}

} // namespace
