#pragma once

// What the timings benchmarks share: a generated station, the timings service on the
// framework in a thread of its own (the harness, on its own communication point), and a
// model peer that requests calculations and plays every calculator.

#include "TimingsHarness.h"

#include "modelpeer/Calculators.h"
#include "modelpeer/ModelPeer.h"

#include "oam/Application.h"
#include "plinth/UlmoSysLog.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace timingsbench {

using modelpeer::Json;

const std::string root = "MRBTS-1/RAT-1/TESSEL-1";
const std::string bbtop = "MRBTS-1/RAT-1/MCTRL-2/BBTOP_M-1";

// The log lines are formatted as always but not sent: in the sandbox no syslog daemon
// listens, and syslog(3) would try to connect again for every line.
inline void quietLogs()
{
    plinth::setLogWriter([](int, char const*) {});
}

inline Json mo(std::string const& dn, Json data = Json::object())
{
    return Json{{"dn", dn}, {"data", std::move(data)}};
}

// Cells of eight channels below one BBTOP_M: four at the local base station, four at the
// remote one, one timing group per cell, each channel with its PATH and a delay in use.
inline void addBbtop(Json& mos, std::string const& dn, int channels, std::string const& group)
{
    mos.push_back(mo(dn, {{"label", dn}}));
    mos.push_back(mo(group, {{"dataRootDN", dn}}));
    const Json local = {"MRBTS-1/BTS_L-1/CABINET_L-1/SMOD_L-1"};
    const Json remote = {"MRBTS-1/BTS_L-2/CABINET_L-1/SMOD_L-1"};
    int delay = 0;
    for (int cell = 1; (cell - 1) * 8 < channels; ++cell) {
        const std::string c = dn + "/CELL_M-" + std::to_string(cell);
        mos.push_back(mo(c, {{"proceduralState", 1}}));
        mos.push_back(mo(c + "/REF-1", {{"cellDN", "MRBTS-1/LNCEL_L-1"}}));
        Json members = Json::array();
        for (int k = 1; k <= 8 && (cell - 1) * 8 + k <= channels; ++k) {
            const std::string channel = c + "/CHANNEL_M-" + std::to_string(k);
            members.push_back(channel);
            mos.push_back(mo(channel));
            mos.push_back(mo(channel + "/PATH-1", {{"devices", k <= 4 ? local : remote}}));
            const std::string axc = dn + "/AXCDELAY_L-" + std::to_string(++delay);
            mos.push_back(mo(axc, {{"channelDN", channel}}));
            mos.push_back(mo(axc + "/OBSAI_AXCDELAY_L-1", {{"delay", 50}}));
        }
        mos.push_back(mo(dn + "/TIMING_GROUP-" + std::to_string(cell), {{"channels", members}, {"referenceFlag", 0}}));
    }
}

// The station with `channels` channels below BBTOP_M-1 and `background` further BBTOP_Ms
// of 16 channels each, each with its calculation group.
inline Json station(int channels, int background)
{
    Json mos = Json::array();
    for (auto dn : {"MRBTS-1", "MRBTS-1/RAT-1", "MRBTS-1/RAT-1/TESSEL-1", "MRBTS-1/RAT-1/DCS-2", "MRBTS-1/RAT-1/MCTRL-2",
                    "MRBTS-1/BTS_L-1", "MRBTS-1/BTS_L-1/CABINET_L-1", "MRBTS-1/BTS_L-1/CABINET_L-1/SMOD_L-1",
                    "MRBTS-1/BTS_L-1/CABINET_L-1/SMOD_L-1/HWPORT_L-1", "MRBTS-1/BTS_L-2", "MRBTS-1/BTS_L-2/CABINET_L-1",
                    "MRBTS-1/BTS_L-2/CABINET_L-1/SMOD_L-1", "MRBTS-1/BTS_L-2/CABINET_L-1/SMOD_L-1/HWPORT_L-1",
                    "MRBTS-1/LNCEL_L-1"})
        mos.push_back(mo(dn));
    mos.push_back(mo("MRBTS-1/BTS_L-1/CABINET_L-1/SMOD_L-1/HWPORT_L-1/RP301_PORTCONF_L-1", {{"portConfA", 1}, {"portConfB", 2}}));
    mos.push_back(mo("MRBTS-1/BTS_L-2/CABINET_L-1/SMOD_L-1/HWPORT_L-1/RP301_PORTCONF_L-1", {{"portConfA", 3}, {"portConfB", 4}}));
    mos.push_back(mo("MRBTS-1/LNCEL_L-1/CELL_POLICY-1", {{"policy", 1}}));
    addBbtop(mos, bbtop, channels, "MRBTS-1/RAT-1/DCS-2/CALCULATION_GROUP-1");
    for (int b = 1; b <= background; ++b)
        addBbtop(mos, "MRBTS-1/RAT-1/MCTRL-2/BBTOP_M-" + std::to_string(100 + b), 16,
                 "MRBTS-1/RAT-1/DCS-2/CALCULATION_GROUP-" + std::to_string(1 + b));
    return Json{{"mos", mos}};
}

inline std::vector<std::string> channelsOf(int channels)
{
    std::vector<std::string> list;
    for (int i = 0; i < channels; ++i)
        list.push_back(bbtop + "/CELL_M-" + std::to_string(i / 8 + 1) + "/CHANNEL_M-" + std::to_string(i % 8 + 1));
    return list;
}

// The harness on the framework in a thread, started on a fixture file; stopped and joined
// by the destructor.
class Harness {
public:
    Harness(std::string const& point, std::string const& fixture)
        : thread_([this, point, fixture] {
              std::vector<std::string> args = {"timings-bench", "--commpoint", point, "--model", fixture};
              std::vector<char*> argv;
              for (auto& arg : args)
                  argv.push_back(&arg[0]);
              oam::Application application({"TimingsBench", ""}, static_cast<int>(argv.size()), argv.data());
              application.registerComponent(&harness_);
              application.loadConfiguration(oam::Configuration{});
              {
                  std::lock_guard<std::mutex> lock(mutex_);
                  application_ = &application;
              }
              application.run();
              std::lock_guard<std::mutex> lock(mutex_);
              application_ = nullptr;
              finished_ = true;
          })
    {
    }
    ~Harness()
    {
        // A stop before the loop runs may be missed: ask until the loop has ended.
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (finished_)
                    break;
                if (application_)
                    application_->stop();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        thread_.join();
    }
    tessel::ts::harness::TimingsHarness const& harness() const { return harness_; }

private:
    tessel::ts::harness::TimingsHarness harness_;
    std::mutex mutex_;
    oam::Application* application_ = nullptr;
    bool finished_ = false;
    std::thread thread_;
};

// Writes a fixture file; its path.
inline std::string writeStation(int channels, int background)
{
    const std::string path = "/tmp/timings-station-" + std::to_string(channels) + "-" + std::to_string(background) + ".json";
    std::ofstream(path) << station(channels, background).dump();
    return path;
}

} // namespace timingsbench
