/*
 * Defines the fixed data that main hands over at startup: a table of seven log modules numbered
 * 0x490000 to 0x490006, a framework configuration that points at that table, and the model filter
 * naming the 22 classes the program reads. The configuration and the filter are built anew on each
 * call and returned by value. The table and its count are constants with static storage, so the
 * table pointer stored in the configuration stays valid for the life of the program.
 */
#include "Startup/Startup.h"

#include "mave/Classes.h"

namespace tessel {

oam::LogModule const logModules[] = {
    {0x490000, 0, "Core"},
    {0x490001, 1, "MaveModule"},
    {0x490002, 1, "RuntimeViewService"},
    {0x490003, 1, "TesselSupervisor"},
    {0x490004, 1, "ComponentAgents"},
    {0x490005, 1, "RequestHandlers"},
    {0x490006, 0, "TimingsService"},
};
// The count is derived from the array, so adding an entry updates it; the seven entries give 7.
std::uint32_t const logModuleCount = sizeof(logModules) / sizeof(logModules[0]);

oam::Configuration startupConfiguration()
{
    oam::Configuration configuration;
    configuration.moduleGroup = 0x49;
    configuration.logModules = logModules;
    configuration.logModuleCount = logModuleCount;
    configuration.userName = "btssw";
    configuration.logToSyslog = 1;
    configuration.instanceCount = 1;
    configuration.realTime = 0;
    configuration.watchdog = 0;
    configuration.coreDumps = 0;
    configuration.workingDirectory = "/";
    configuration.daemonize = 0;
    configuration.supervised = 1;
    configuration.heartbeat = 1;
    // A shutdown timeout of 900 seconds, converted to ticks.
    configuration.shutdownTimeout = oam::time::Duration(900 * oam::time::Duration::ticksPerSecond_);
    return configuration;
}

// Only the interest set is filled; the unpublished and ignored sets keep their default empty
// state, as StartupTest checks.
mave::Filter prepareFilter()
{
    using mave::MoBaseT;
    mave::Filter filter;
    filter.interest = {
        MoBaseT<mave::RAT>::className,
        MoBaseT<mave::TESSEL>::className,
        MoBaseT<mave::DCS>::className,
        MoBaseT<mave::CALCULATE_TIMING_GROUPS_RESULT>::className,
        MoBaseT<mave::BBTOP_M>::className,
        MoBaseT<mave::CONFIGURATION_REQ>::className,
        MoBaseT<mave::CALCULATE_TIMINGS_REQ>::className,
        MoBaseT<mave::CALCULATE_VM_LAYOUT_REQ>::className,
        MoBaseT<mave::CALCULATE_VM_LAYOUT_TASK>::className,
        MoBaseT<mave::CALCULATION_GROUP>::className,
        MoBaseT<mave::TIMINGS_CALC_RESULT>::className,
        MoBaseT<mave::CALCULATE_TIMING_OFFSETS_RESULT>::className,
        MoBaseT<mave::TIMING_GROUP>::className,
        MoBaseT<mave::CALCULATE_TIMING_REFERENCE_POINT_RESULT>::className,
        MoBaseT<mave::PATH>::className,
        MoBaseT<mave::RP301_PORTCONF_L>::className,
        MoBaseT<mave::AXCDELAY_L>::className,
        MoBaseT<mave::OBSAI_AXCDELAY_L>::className,
        MoBaseT<mave::OBSAI_PARAMS>::className,
        MoBaseT<mave::REF>::className,
        MoBaseT<mave::CELL_POLICY>::className,
        MoBaseT<mave::CELL_M>::className,
    };
    return filter;
}

} // namespace tessel
