// Helpers of the neural voice tests: model archives made on the spot and a
// loopback server that plays the download sources.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "speech/model_download.h"

namespace cv::test_neural {

struct Entry {
  enum Kind { File, Dir, Symlink, Hardlink, Fifo };
  std::string path;
  Kind kind = File;
  std::string data;    // File: contents; Symlink and Hardlink: target
  // File: declared this long, with data as its only written region (sparse).
  int64_t sparse_size = 0;
};

// A .tar.bz2 of the entries, written by libarchive as given (no checks).
inline std::string make_tar_bz2(const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_bzip2(a);
  archive_write_set_format_pax_restricted(a);
  std::string out;
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const Entry& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_perm(en, 0644);
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.sparse_size ? e.sparse_size : e.data.size()));
        if (e.sparse_size) archive_entry_sparse_add_entry(en, 0, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Dir:
        archive_entry_set_filetype(en, AE_IFDIR);
        archive_entry_set_perm(en, 0755);
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.data.c_str());
        break;
      case Entry::Hardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.data.c_str());
        break;
      case Entry::Fifo:
        archive_entry_set_filetype(en, AE_IFIFO);
        break;
    }
    archive_write_header(a, en);
    if (e.kind == Entry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline std::string random_bytes(size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The model as the sources serve it: large enough to pass the size check.
inline std::vector<Entry> model_entries(const std::string& top = "sherpa-onnx-vits-zh-ll") {
  return {{top + "/", Entry::Dir, ""},
          {top + "/model.onnx", Entry::File, random_bytes(1'100'000)},
          {top + "/tokens.txt", Entry::File, "a 0\n"},
          {top + "/lexicon.txt", Entry::File, "x a\n"},
          {top + "/dict/", Entry::Dir, ""},
          {top + "/dict/jieba.dict.utf8", Entry::File, "x 1 n\n"}};
}

// The two download sources, both on a test server.
inline std::vector<ModelSource> model_sources_at(const std::string& base) {
  return model_sources(base, base + "/mirror/");
}

// An HTTP server on 127.0.0.1 and a free port; handlers are set per test.
class LoopbackServer {
 public:
  LoopbackServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& http() { return server_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  const std::atomic<bool>& stopping() const { return stopping_; }

  // Paths asked for, in order.
  void record(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    paths_.push_back(path);
  }
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::string> paths_;
};

}  // namespace cv::test_neural
