#pragma once
#include "base/errors.h"

namespace orvane::cloud {
// Sign-in unusable now (answered 503) and its kind for a sign-in that expired for good (401).
ORVANE_ERROR_KIND(TessalyAuthError, OrvaneError);
ORVANE_ERROR_KIND(SignInExpired, TessalyAuthError);
}  // namespace orvane::cloud
