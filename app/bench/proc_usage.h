// CPU time and memory of a process and everything it started, read from
// /proc: the program's main process and the WebKit processes under it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace cv::bench {

struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string comm;
  uint64_t ticks = 0;  // user + system, in clock ticks
  uint64_t wakeups = 0;  // voluntary context switches; threads_of only
};

inline std::string slurp_proc(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parses a /proc/<pid>/stat (or task/<tid>/stat) line. The name sits in
// parentheses and may hold spaces and parentheses itself.
inline std::optional<ProcStat> parse_stat(const std::string& text) {
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat s;
  s.pid = static_cast<pid_t>(std::atol(text.c_str()));
  s.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> f;  // f[0] is field 3 (state)
  for (std::string w; rest >> w;) f.push_back(w);
  if (f.size() < 13) return std::nullopt;
  s.ppid = static_cast<pid_t>(std::atol(f[1].c_str()));
  s.ticks = std::strtoull(f[11].c_str(), nullptr, 10) + std::strtoull(f[12].c_str(), nullptr, 10);
  return s;
}

inline std::optional<ProcStat> read_stat(pid_t pid) {
  return parse_stat(slurp_proc("/proc/" + std::to_string(pid) + "/stat"));
}

// The process and all its living descendants, the process first.
inline std::vector<ProcStat> process_tree(pid_t root) {
  std::map<pid_t, ProcStat> all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto s = read_stat(static_cast<pid_t>(std::atol(name.c_str())))) all[s->pid] = *s;
  }
  std::vector<ProcStat> out;
  auto it = all.find(root);
  if (it == all.end()) return out;
  out.push_back(it->second);
  for (size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, s] : all)
      if (s.ppid == out[i].pid) out.push_back(s);
  return out;
}

// A "Name:   123 kB" value of a /proc file (the unit, if any, is left off).
inline std::optional<uint64_t> kb_field(const std::string& text, const std::string& name) {
  size_t at = 0;
  while ((at = text.find(name, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') {
      return std::strtoull(text.c_str() + at + name.size(), nullptr, 10);
    }
    at += name.size();
  }
  return std::nullopt;
}

// The threads of one process with their own CPU time and how often each
// went to sleep (a sleep is what a timer or a poll loop wakes from).
inline std::vector<ProcStat> threads_of(pid_t pid) {
  std::vector<ProcStat> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    if (auto s = parse_stat(slurp_proc((e.path() / "stat").string()))) {
      s->wakeups = kb_field(slurp_proc((e.path() / "status").string()), "voluntary_ctxt_switches:").value_or(0);
      out.push_back(*s);
    }
  return out;
}

struct Memory {
  uint64_t rss_kb = 0;
  std::optional<uint64_t> pss_kb;  // absent where smaps_rollup cannot be read
};

inline Memory memory_of(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  Memory m;
  m.rss_kb = kb_field(slurp_proc(dir + "/status"), "VmRSS:").value_or(0);
  m.pss_kb = kb_field(slurp_proc(dir + "/smaps_rollup"), "Pss:");
  return m;
}

// WebKit names its helpers WebKitWebProcess and WebKitNetworkProcess (cut to
// 15 characters in /proc).
enum class Role { Main, Web, Network, Other };

inline Role role_of(const ProcStat& s, pid_t main_pid) {
  if (s.pid == main_pid) return Role::Main;
  if (s.comm.rfind("WebKitWeb", 0) == 0) return Role::Web;
  if (s.comm.rfind("WebKitNetwork", 0) == 0) return Role::Network;
  return Role::Other;
}

inline const char* role_name(Role r) {
  switch (r) {
    case Role::Main: return "main";
    case Role::Web: return "web";
    case Role::Network: return "network";
    case Role::Other: return "other";
  }
  return "other";
}

inline double ticks_per_second() { return static_cast<double>(::sysconf(_SC_CLK_TCK)); }

}  // namespace cv::bench
