#pragma once

#include <cstdint>

namespace quillet {

// Links and bundles this daemon serves. Each number doubles as "no link" / "no bundle".
constexpr int numLinks = 84;
constexpr int numBundles = 16;

enum ppp_link_type_t : int32_t {
    PPP_LINK_MULTICLASS_MULTILINK = 0,
    PPP_LINK_MULTILINK = 1,
    PPP_LINK_SINGLE = 2,
};

// LCP option bits of ppp_link_info_t::flags.
enum PppFlag : uint8_t {
    PPP_FLAG_ACFC = 0x01,
    PPP_FLAG_PFC = 0x02,
    PPP_FLAG_ENDPOINT = 0x04,
    PPP_FLAG_SHORT_SEQ = 0x08,
    PPP_FLAG_DEFAULT_ASYNCMAP = 0x10,
    PPP_FLAG_MAGIC = 0x20,
};

constexpr uint32_t endpointClassIp = 2;

// What a pppd of one link is started with.
struct ppp_link_info_t {
    int32_t link_number = 0;
    ppp_link_type_t linkType = PPP_LINK_MULTICLASS_MULTILINK;
    uint8_t flags = 0;
    uint16_t mru = 0;
    uint16_t mrru = 0;
    uint32_t endpointClass = 0;
    uint8_t mcNoClass = 1;
    uint32_t localIpAddr = 0; // first octet most significant
    uint32_t maxfail = 10;
    uint16_t lcpEchoInterval = 1;
    uint16_t lcpEchoFailure = 3;
    uint16_t lcpMaxConfigure = 10;
    uint16_t ipcpEncap = 0;
    uint16_t lcpRestart = 1;
    uint16_t ipcpRestart = 1;
    uint8_t iphcEnable = 0;
    uint16_t maxPeriod = 0;
    uint16_t maxTime = 0;
    uint16_t maxHeader = 0;
    uint16_t tcpSpace = 0;
    uint16_t nonTcpSpace = 0;
    uint8_t unit = 0;
};

// One sub-module command with its presets.
struct PppParams_t {
    int32_t cmd = 24;
    uint16_t bundleId = 0;
    uint16_t mtu = 1500;
    ppp_link_info_t linkInfo;
};

} // namespace quillet
