// One App per test process on a private Xvfb, serving the compiled-in pages
// plus the test pages given here, and a way to run its loop until something
// happened.
#pragma once

#include <brotli/encode.h>
#include <gtk/gtk.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/shell.h"
#include "support/x_desktop.h"

namespace cv::test {

inline std::string brotli(const std::string& src) {
  std::string out(BrotliEncoderMaxCompressedSize(src.size()) + 16, '\0');
  size_t n = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, src.size(),
                        reinterpret_cast<const uint8_t*>(src.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// Asset entries over strings kept for the life of the process.
class TestAssets {
 public:
  void add(std::string key, const std::string& content) {
    keys_.push_back(std::move(key));
    packed_.push_back(brotli(content));
    entries_.push_back(AssetEntry{keys_.back().c_str(), reinterpret_cast<const unsigned char*>(packed_.back().data()),
                                  packed_.back().size(), content.size()});
  }
  // The compiled pages first, then the added ones.
  std::span<const AssetEntry> with_compiled() {
    all_.clear();
    for (const AssetEntry& e : compiled_assets()) all_.push_back(e);
    for (const AssetEntry& e : entries_) all_.push_back(e);
    return all_;
  }

 private:
  std::deque<std::string> keys_;
  std::deque<std::string> packed_;
  std::vector<AssetEntry> entries_;
  std::vector<AssetEntry> all_;
};

// Null with a reason when no display can be had.
inline App* test_app(TestAssets* assets, std::string* why, const XvfbOptions& x = {}) {
  static std::shared_ptr<App> app;
  static std::string failure;
  if (!app && failure.empty()) {
    if (start_xvfb(x, &failure).empty()) return nullptr;
    int argc = 1;
    char name[] = "corvenna-test";
    char* argv_storage[] = {name, nullptr};
    char** argv = argv_storage;
    auto made = App::create(&argc, &argv, AssetStore(assets->with_compiled()));
    if (!made.ok()) {
      failure = made.error();
    } else {
      app = std::move(made.value());
    }
  }
  if (!app && why) *why = failure;
  return app.get();
}

template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds d) {
  pump_until([] { return false; }, d);
}

}  // namespace cv::test
