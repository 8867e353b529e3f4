// A fork whose child runs more than exec: only from a process that runs no
// other thread. A lock that another thread holds at the fork (the
// allocator's, the sanitizers' stack depot) stays held in the child for good,
// and the child hangs at its next allocation. A child that only execs may be
// forked anywhere; one that must do more runs in a fresh copy of the test
// binary instead. What an exec-only child needs (its environment, argument
// pointers, the program's path) is made before the fork with the helpers
// below: setenv, malloc and PATH searches are not safe in such a child.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace cv::test {

// The threads this process runs now, the calling one included.
inline int threads_running() {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n;
}

// fork() when this thread is the process's only one; otherwise -1 and why.
// Nothing else here starts threads, so none can appear between the count and
// the fork.
inline pid_t fork_alone(std::string& why) {
  if (const int n = threads_running(); n != 1) {
    why = "not forked: this process runs " + std::to_string(n) +
          " threads, and a child forked beside them may wait for good on a lock one of them holds";
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) why = std::string("fork failed: ") + std::strerror(errno);
  return pid;
}

// This process's environment with `set` put in (replacing) and `unset` taken
// out, as execve takes it.
inline std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set,
                                                 const std::vector<std::string>& unset = {}) {
  auto named = [](const std::string& entry, const std::string& name) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
  };
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool drop = false;
    for (const auto& [k, v] : set) drop = drop || named(entry, k);
    for (const auto& k : unset) drop = drop || named(entry, k);
    if (!drop) out.push_back(entry);
  }
  // Later settings win, as setenv one after another would have it.
  for (size_t i = 0; i < set.size(); ++i) {
    bool overridden = false;
    for (size_t j = i + 1; j < set.size(); ++j) overridden = overridden || set[j].first == set[i].first;
    if (!overridden) out.push_back(set[i].first + "=" + set[i].second);
  }
  return out;
}

// Null-ended pointers into `strings` for execve; `strings` must outlive them.
inline std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The program `name` as execvp would find it on PATH; `name` itself when it
// holds a slash or is not found (the exec then fails in the child).
inline std::string on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    const size_t colon = std::min(dirs.find(':', at), dirs.size());
    const std::string dir = colon == at ? "." : dirs.substr(at, colon - at);
    const std::string full = dir + "/" + name;
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
    at = colon + 1;
  }
  return name;
}

}  // namespace cv::test
