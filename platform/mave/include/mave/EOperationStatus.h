#pragma once

namespace mave {

// Outcome of an operation: 0 is success.
enum EOperationStatus {
    EOperationStatus_Success = 0,
    EOperationStatus_Failure = 1,
    EOperationStatus_NoExecutor = 2,
    EOperationStatus_PeerGone = 3,
};

} // namespace mave
