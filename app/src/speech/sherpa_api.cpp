/*
 * Finds the speech library on disk, opens it with the dynamic loader and fills a table of function
 * pointers by symbol name. Candidates are gathered in order of preference and tried until one
 * opens with every symbol present. The name list and the resolve calls are matched by index, so
 * the two must change together.
 */
#include "speech/sherpa_api.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace cv::sherpa {

namespace fs = std::filesystem;

namespace {

// Absent names are collected instead of stopping at the first, so one error lists them all, as "A,
// B". The cast checks nothing: the slot's declared type has to match the library's function.
template <class F>
bool resolve(void* handle, const char* name, F& slot, std::string& missing) {
  void* sym = ::dlsym(handle, name);
  if (!sym) {
    if (!missing.empty()) missing += ", ";
    missing += name;
    return false;
  }
  slot = reinterpret_cast<F>(sym);
  return true;
}

// A folder stands for the library file inside it. Duplicates are found by comparing path text, so
// two different paths to one file are both kept.
void add_candidate(std::vector<fs::path>& out, const fs::path& p) {
  std::error_code ec;
  if (p.empty()) return;
  const fs::path file = fs::is_directory(p, ec) ? p / kLibraryName : p;
  if (!fs::is_regular_file(file, ec)) return;
  for (const auto& seen : out)
    if (seen == file) return;
  out.push_back(file);
}

fs::path own_folder() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length. A failure
  // gives an empty path, which add_candidate ignores.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return fs::path(std::string(buf, static_cast<size_t>(n))).parent_path();
}

}  // namespace

const std::vector<std::string>& api_symbol_names() {
  static const std::vector<std::string> names = {
      "SherpaOnnxCreateOfflineTts",
      "SherpaOnnxDestroyOfflineTts",
      "SherpaOnnxOfflineTtsSampleRate",
      "SherpaOnnxOfflineTtsNumSpeakers",
      "SherpaOnnxOfflineTtsGenerateWithConfig",
      "SherpaOnnxDestroyOfflineTtsGeneratedAudio",
  };
  return names;
}

std::vector<fs::path> library_candidates() {
  std::vector<fs::path> out;
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("CORVENNA_SHERPA_LIB"); env && *env) add_candidate(out, env);
#ifdef CV_SHERPA_DIR
  add_candidate(out, CV_SHERPA_DIR);
#endif
  add_candidate(out, own_folder());
  return out;
}

Result<Api> open_library(const fs::path& path) {
  // RTLD_LOCAL: its bundled onnxruntime must not stand in for anything else.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return Result<Api>::err("神经语音运行库打不开：" + std::string(why ? why : path.string()));
  }
  Api api;
  std::string missing;
  const auto& n = api_symbol_names();
  resolve(handle, n[0].c_str(), api.SherpaOnnxCreateOfflineTts, missing);
  resolve(handle, n[1].c_str(), api.SherpaOnnxDestroyOfflineTts, missing);
  resolve(handle, n[2].c_str(), api.SherpaOnnxOfflineTtsSampleRate, missing);
  resolve(handle, n[3].c_str(), api.SherpaOnnxOfflineTtsNumSpeakers, missing);
  resolve(handle, n[4].c_str(), api.SherpaOnnxOfflineTtsGenerateWithConfig, missing);
  resolve(handle, n[5].c_str(), api.SherpaOnnxDestroyOfflineTtsGeneratedAudio, missing);
  if (!missing.empty()) {
    ::dlclose(handle);
    return Result<Api>::err("神经语音运行库缺少函数：" + missing);
  }
  // Never closed: engines made from it live until the process ends.
  return api;
}

Result<Api> open_default_library() {
  const auto candidates = library_candidates();
  if (candidates.empty())
    return Result<Api>::err(std::string("没有找到神经语音运行库 ") + kLibraryName +
                            "（可用环境变量 CORVENNA_SHERPA_LIB 指定）");
  std::string last;
  for (const auto& c : candidates) {
    auto api = open_library(c);
    if (api.ok()) return api;
    // Only the last failure is reported: when two candidates fail, the caller sees the second
    // one's text.
    last = api.error();
  }
  return Result<Api>::err(last);
}

}  // namespace cv::sherpa
