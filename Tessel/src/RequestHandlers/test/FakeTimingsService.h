/*
 * Test double for the timings service that only records what it is given: each root, the DN of
 * every request passed on, and how many notification batches arrived. The batch overload passes
 * each created MO to the single-request overload, so started grows per MO while deliveries grows
 * per call.
 */
#pragma once

#include "TimingsService/IService.h"

#include <string>
#include <vector>

namespace handlerstest {

// Records what the request handlers hand the timings service.
class FakeTimingsService : public tessel::ts::IService {
public:
    void setRoot(std::string const& root) override { roots.push_back(root); }
    void handle(mave::storage::MoBaseCPtr request) override { started.push_back(request->getDistName().getString()); }
    void handle(std::vector<mave::ClientUpdateNotification> const& notifications) override
    {
        ++deliveries;
        for (auto const& n : notifications)
            for (auto const& mo : n.createdMos)
                handle(mo);
    }

    std::vector<std::string> roots;
    std::vector<std::string> started;
    int deliveries = 0;
};

} // namespace handlerstest
