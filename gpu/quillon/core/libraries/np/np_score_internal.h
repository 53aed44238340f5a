#pragma once

// The request protocol shared by the score operations (not part of the library's
// interface).

#include <memory>

#include "common/types.h"
#include "core/libraries/np/np_score_request.h"

namespace Libraries::Np::NpScore {

inline constexpr const char* kLog = "Lib.NpScore";

using RequestRef = std::shared_ptr<ScoreRequestCtx>;

/// What an operation needs of its request once the request checks have passed.
struct Started {
    RequestRef request; // null: do not send; `code` is the answer
    s32 code = 0;
    s32 userId = -1;
    s32 pcId = 0;
    s32 serviceLabel = 0;
};

/// Looks the request up (unknown: 0x8055070E, logged unless `log_unknown` is false),
/// refuses an aborted one (0x80550707) and answers one that is already complete with
/// its stored result, so a second operation never writes after it has returned.
Started BeginOperation(s32 reqId, bool log_unknown = true);

/// After the handler call: a refusal completes the request with its code; otherwise an
/// asynchronous call returns 0 and a synchronous one waits for the request.
s32 FinishOperation(const RequestRef& request, s32 handler_result, bool async);

/// Completes a request locally with `code` and answers as FinishOperation would.
s32 CompleteLocally(const RequestRef& request, s32 code, bool async);

} // namespace Libraries::Np::NpScore
