// When a game's log has gone quiet for good.
#pragma once

#include <cstdint>

namespace cv {

// A game whose log has not been written for this long is over, whatever
// the client's start: no turn waits two hours (a client left on overnight).
inline constexpr int64_t kSilentGameMs = 2 * 3600 * 1000;

}  // namespace cv
