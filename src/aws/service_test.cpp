#include "aws/service.h"

#include <gtest/gtest.h>

namespace ferrowick::aws {
namespace {

// The retry decision for each kind of failed attempt, for a call that may be
// repeated and for one that makes something anew each time.
TEST(ShouldRetry, ByWhatFailedAndWhetherTheCallMayBeRepeated) {
  struct Case {
    const char* what;
    FailedAttempt attempt;
    bool idempotent, nonIdempotent;
  };
  const Case cases[] = {
      {"connection refused: never arrived", {false, false, 0, ""}, true, true},
      {"connection reset or time limit: may have arrived", {false, true, 0, ""}, true, false},
      {"Throttling with 400", {true, true, 400, "Throttling"}, true, true},
      {"EC2's RequestLimitExceeded with 503", {true, true, 503, "RequestLimitExceeded"}, true, true},
      {"ThrottlingException (JSON services)", {true, true, 400, "ThrottlingException"}, true, true},
      {"Route 53's PriorRequestNotComplete", {true, true, 400, "PriorRequestNotComplete"}, true, true},
      {"500 InternalError", {true, true, 500, "InternalError"}, true, false},
      {"503 ServiceUnavailable", {true, true, 503, "ServiceUnavailable"}, true, false},
      {"502 with no code", {true, true, 502, "UnknownError"}, true, false},
      {"504 with no code", {true, true, 504, "UnknownError"}, true, false},
      {"400 RequestTimeout", {true, true, 400, "RequestTimeout"}, true, false},
      {"501 NotImplemented", {true, true, 501, "NotImplemented"}, false, false},
      {"403 AccessDenied", {true, true, 403, "AccessDenied"}, false, false},
      {"400 ValidationError", {true, true, 400, "ValidationError"}, false, false},
      {"404 NoSuchEntity", {true, true, 404, "NoSuchEntity"}, false, false},
      {"409 EntityAlreadyExists", {true, true, 409, "EntityAlreadyExists"}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldRetry(c.attempt, true), c.idempotent) << c.what;
    EXPECT_EQ(ShouldRetry(c.attempt, false), c.nonIdempotent) << c.what << " (not idempotent)";
  }
}

}  // namespace
}  // namespace ferrowick::aws
