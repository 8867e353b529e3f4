// The orb the shell draws over the overlay's page, painted into an image:
// each state's colours where its stylesheet puts them, at the steps the
// page's own orb takes.
#include "shell/native_orb.h"

#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace cv {
namespace {

// The orb at step `step` on a transparent 36x36 image, four pixels a pixel
// so that the 2-pixel ring has whole pixels inside it.
struct Painted {
  cairo_surface_t* s;
  Painted(const char* state, int64_t step) : s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 144, 144)) {
    cairo_t* cr = cairo_create(s);
    cairo_scale(cr, 4, 4);
    paint_orb(cr, state, step);
    cairo_destroy(cr);
    cairo_surface_flush(s);
  }
  ~Painted() { cairo_surface_destroy(s); }
  // 0xAARRGGBB at the orb's (x, y), un-premultiplied.
  uint32_t at(double x, double y) const {
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    const uint32_t p = *reinterpret_cast<const uint32_t*>(data + static_cast<int>(y * 4) * stride + static_cast<int>(x * 4) * 4);
    const uint32_t a = p >> 24;
    if (a == 0) return 0;
    auto un = [&](int shift) { return std::min<uint32_t>(255, (((p >> shift) & 0xFF) * 255 + a / 2) / a); };
    return (a << 24) | (un(16) << 16) | (un(8) << 8) | un(0);
  }
};

// Near in each channel; alpha too.
bool near(uint32_t a, uint32_t b, int tol = 8) {
  for (int shift : {0, 8, 16, 24}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tol) return false;
  }
  return true;
}

// Where no coloured part lies, the ring's faint white and the core's glow
// (which reaches over the ring, as the page's box-shadow does) show at most.
constexpr uint32_t kFaint = 1;
constexpr uint32_t kGlowAtMost = 0;

struct Look {
  const char* name;
  const char* state;
  int64_t step;
  double x, y;  // in the orb's 36-pixel box
  uint32_t argb;
};

TEST(NativeOrb, EachStateShowsItsColoursWhereThePageDrewThemAtEachStep) {
  const Look looks[] = {
      // The ring's middle is 17 px from the centre, (18, 18).
      {"watching: the cyan quarter on top", "watching", 0, 18, 1, 0xFF38D5F5},
      {"watching: the rest of the ring faint", "watching", 0, 35, 18, kFaint},
      {"watching: a quarter turn after 5 steps", "watching", 5, 35, 18, 0xFF38D5F5},
      {"watching: no longer on top then", "watching", 5, 18, 1, kFaint},
      {"watching: round again after 20 steps", "watching", 20, 18, 1, 0xFF38D5F5},
      {"watching: the core", "watching", 0, 18, 18, 0xFF1AA8CC},
      {"thinking: purple on top", "thinking", 0, 18, 1, 0xFF8B7BFF},
      {"thinking: and below", "thinking", 0, 18, 35, 0xFF8B7BFF},
      {"thinking: a third of a turn at step 2", "thinking", 2, 18 + 17 * 0.866, 18 + 17 * 0.5, 0xFF8B7BFF},
      {"thinking: the core", "thinking", 3, 18, 18, 0xFF6F5CFF},
      // The bars are 3 px wide from x 9, 5 px apart, 5 to 15 px tall.
      {"speaking: the first bar at its tallest after 3 steps", "speaking", 3, 10.5, 11, 0xFFFFFFFF},
      {"speaking: the last, just starting, at rest", "speaking", 3, 25.5, 14, 0xFF1FBF7A},
      {"speaking: the last at its tallest 3 steps later", "speaking", 6, 25.5, 11, 0xFFFFFFFF},
      {"alert: the ripple starts small", "alert", 0, 18, 18 - 17 * 0.85, 0xCCFF4D6D},
      {"alert: outside it at first, nothing", "alert", 0, 18, 1, kGlowAtMost},
      {"alert: a third of a second on, larger and fainter", "alert", 2, 18, 18 - 17 * (0.85 + 0.5 * 0.267), 0x95FF4D6D},
      {"alert: the bars", "alert", 3, 10.5, 11, 0xFFFFFFFF},
      {"idle: a grey core", "idle", 7, 18, 18, 0xFF4A5366},
      {"idle: no glow around it", "idle", 0, 18 + 11, 18, kGlowAtMost},
      {"idle: a faint ring", "idle", 0, 18, 1, kFaint},
  };
  for (const Look& l : looks) {
    const Painted p(l.state, l.step);
    const uint32_t got = p.at(l.x, l.y);
    if (l.argb == kFaint || l.argb == kGlowAtMost) {
      EXPECT_LT(got >> 24, l.argb == kFaint ? 0x48u : 0x30u) << l.name << ": " << std::hex << got;
    } else {
      EXPECT_TRUE(near(got, l.argb, 0x14)) << l.name << ": " << std::hex << got << " instead of " << l.argb;
    }
  }
}

TEST(NativeOrb, TheCoreGlowsInTheAnimatedStatesOnly) {
  // 3 px past the core: a fair part of the glow's colour.
  for (const char* state : {"watching", "thinking", "speaking", "alert"}) {
    const uint32_t got = Painted(state, 0).at(18 + 12, 18);
    EXPECT_GT(got >> 24, 0x30u) << state << ": " << std::hex << got;
  }
}

// Pictures are kept by phase: steps of one phase must look alike, and the
// steps of a cycle each look different where they move.
TEST(NativeOrb, StepsOfOnePhaseLookAlike) {
  auto same = [](const Painted& a, const Painted& b) {
    const int n = cairo_image_surface_get_stride(a.s) * cairo_image_surface_get_height(a.s);
    return std::memcmp(cairo_image_surface_get_data(a.s), cairo_image_surface_get_data(b.s), n) == 0;
  };
  for (const char* state : {"watching", "thinking", "speaking", "alert", "idle"}) {
    std::map<int64_t, int64_t> first;  // phase -> its first step
    for (int64_t k = 0; k < 70; ++k) {
      const int64_t phase = orb_phase(state, k);
      const auto [at, fresh] = first.emplace(phase, k);
      if (!fresh) EXPECT_TRUE(same(Painted(state, k), Painted(state, at->second))) << state << " step " << k;
    }
  }
}

TEST(NativeOrb, ClocksAreThePagesOwn) {
  struct Row {
    const char* state;
    std::optional<OrbClock> clock;
  };
  const Row rows[] = {{"watching", OrbClock{2400, 20}}, {"thinking", OrbClock{800, 6}}, {"speaking", OrbClock{800, 6}},
                      {"alert", OrbClock{800, 6}},      {"idle", std::nullopt},        {"", std::nullopt},
                      {"Watching", std::nullopt}};
  for (const Row& r : rows) {
    const auto got = orb_clock(r.state);
    ASSERT_EQ(got.has_value(), r.clock.has_value()) << r.state;
    if (got) EXPECT_EQ(std::make_pair(got->ms, got->steps), std::make_pair(r.clock->ms, r.clock->steps)) << r.state;
  }
}

// The timer for the next step is never due before the step begins: due a
// fraction of a millisecond early, the step is not there yet and the wait
// comes out as 0 ms again and again until it is.
TEST(NativeOrb, TheWaitForTheNextStepEndsAtItOrAfter) {
  struct Row {
    OrbClock clock;
    int64_t step;  // the step shown now
    double at_ms;  // since the state began
  };
  const Row rows[] = {{{2400, 20}, 1, 120.3}, {{2400, 20}, 1, 239.7}, {{2400, 20}, 0, 0},
                      {{800, 6}, 1, 133.9},   {{800, 6}, 2, 266.9},   {{800, 6}, 5, 799.99}};
  for (const Row& r : rows) {
    const unsigned wait = orb_wait_ms(r.clock, r.step, r.at_ms);
    const double due = r.at_ms + wait;
    const auto shown = static_cast<int64_t>(std::floor(due * r.clock.steps / r.clock.ms + 1e-9));
    EXPECT_EQ(shown, r.step + 1) << "waiting " << wait << " ms from " << r.at_ms << " ms";
  }
}

}  // namespace
}  // namespace cv
