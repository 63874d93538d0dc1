#pragma once

#include "mave/ClientUpdateNotification.h"
#include "mave/EOperationStatus.h"
#include "mave/IExecutor.h"
#include "mave/IUpdateNotificationHandler.h"
#include "mave/SubscriptionId.h"
#include "mave/storage/MoBase.h"

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <functional>
#include <utility>
#include <vector>

namespace oamtoolkit {
namespace mavewrapper {

using MoBaseCPtr = mave::storage::MoBaseCPtr;
using MoPredicate = boost::function<bool(MoBaseCPtr const&)>;
// Its result tells a walk whether to go on below the object just offered.
using MoVisitor = std::function<bool(MoBaseCPtr const&)>;
using NotificationCallback = std::function<void(std::vector<mave::ClientUpdateNotification> const&)>;
using Precondition = std::function<bool(std::vector<mave::ClientUpdateNotification> const&)>;
using CompletionCallback = boost::function<void(mave::EOperationStatus)>;
using ExecutorPair = std::pair<MoBaseCPtr, boost::shared_ptr<mave::IExecutor>>;
using HandlerPtr = boost::shared_ptr<mave::IUpdateNotificationHandler>;
using SubscriptionId = mave::SubscriptionId;

} // namespace mavewrapper
} // namespace oamtoolkit
