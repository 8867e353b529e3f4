/*
 * Polls the desktop about once a second and sends a message when the foreground window or the
 * process list differs from the last one sent. A detached thread owns the probe and one Detector,
 * which keeps the last lists and window between passes. A pass refreshes the processes on each
 * fifth count and then reads the window, whose name may come from that list. Messages are
 * converted for the engine on the same thread, and a refused send ends the loop.
 */
#include "detect/detect.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "engine/client_folder.h"
#include "engine/loop_guard.h"
#include "platform/thread_name.h"

namespace cv {

ForegroundInfo DetectedWindow::foreground() const {
  ForegroundInfo f;
  f.exe = exe_name;  // consumers normalise the name themselves
  f.exe_path = exe_path;
  f.title = title;
  f.class_name = class_name;
  f.hwnd = hwnd;
  f.window_rect = window_rect;
  f.monitor_rect = monitor_rect;
  f.minimized = minimized;
  return f;
}

// Takes both separators, so "C:\\Games\\Hearthstone.exe" gives "Hearthstone" and "/usr/bin/bash"
// gives "bash". The case of the name is kept.
std::string exe_stem(std::string_view path) {
  const size_t cut = path.find_last_of("\\/");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // The length test comes first: with a shorter name the subtraction would wrap around.
  if (name.size() >= 4 && to_lower_ascii(name.substr(name.size() - 4)) == ".exe") name.remove_suffix(4);
  return std::string(name);
}

// Cuts by UTF-16 units but returns UTF-8, never splitting a character. With a limit of 2, "a"
// followed by a character above 0xFFFF gives just "a", as the second would bring the count to 3.
std::string cut_utf16(std::string_view text, size_t max_units) {
  const std::string clean = sanitize_utf8(text);
  size_t units = 0, i = 0, end = 0;
  while (i < clean.size()) {
    const char32_t cp = utf8_next(clean, i);
    units += cp > 0xFFFF ? 2 : 1;
    if (units > max_units) break;
    // Moved only after the character has fitted, so end marks the last whole one.
    end = i;
  }
  return clean.substr(0, end);
}

// False tells the thread to stop: the very first list could not be read, or the receiver refused
// the message. A failed read later on returns true and changes nothing.
bool Detector::snapshot(const DetectSend& send) {
  auto entries = probe_.process_snapshot();
  if (!entries) {
    if (pass_ == 0) {
      send(detect_msg::Failed{"读不到进程列表"});
      return false;
    }
    return true;  // keep the previous map and list
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::map<uint32_t, std::string> map;
  std::map<uint32_t, std::optional<int64_t>> seen;
  std::map<std::string, int64_t> latest;
  std::map<std::string, std::pair<int64_t, std::string>> paths;  // per name: the newest start with a path
  for (const auto& e : *entries) {
    std::string stem = exe_stem(e.exe_file);
    std::optional<int64_t> start = e.started_ms;
    if (!start) {
      const auto it = first_seen_.find(e.pid);
      // A process without a start time keeps what was noted for its pid. A new pid stays without a
      // start on pass 0, since it may have run for long; on a later pass it appeared since the
      // last list, so now is used.
      start = it != first_seen_.end() ? it->second : pass_ == 0 ? std::nullopt : std::optional<int64_t>(now);
      // Rebuilt from each list, so the pids of ended processes drop out.
      seen[e.pid] = start;
    }
    if (start) {
      // The newest start per name wins: two processes of one name started at 100 and 300 give 300.
      auto [it, fresh] = latest.emplace(stem, *start);
      if (!fresh) it->second = std::max(it->second, *start);
    }
    if (!e.exe_path.empty()) {
      // An updated client runs from a new folder while the old one may linger.
      const int64_t at = start.value_or(INT64_MIN);
      auto [it, fresh] = paths.emplace(stem, std::make_pair(at, e.exe_path));
      // An unknown start counts as INT64_MIN, so a known one beats it; on a tie the later entry is
      // taken.
      if (!fresh && at >= it->second.first) it->second = {at, e.exe_path};
    }
    map[e.pid] = std::move(stem);
  }
  // Replaced even when nothing is sent below, because read_foreground looks names up here.
  processes_ = std::move(map);
  first_seen_ = std::move(seen);

  std::vector<std::string> list;
  list.reserve(processes_.size());
  for (const auto& [pid, stem] : processes_) list.push_back(stem);
  // The map is ordered by pid, and unique drops only neighbours, so the names are sorted first.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  std::vector<std::pair<std::string, int64_t>> starts(latest.begin(), latest.end());
  std::vector<std::pair<std::string, std::string>> newest_paths;
  for (auto& [name, at_path] : paths) newest_paths.emplace_back(name, std::move(at_path.second));
  // A client that quit and started again between two lists keeps its name
  // but not its start: that is news too.
  if (list == last_list_ && starts == last_starts_ && newest_paths == last_paths_) return true;
  // Copied, because the send below moves the lists away.
  last_list_ = list;
  last_starts_ = starts;
  last_paths_ = newest_paths;
  return send(detect_msg::Processes{std::move(list), std::move(starts), std::move(newest_paths)});
}

uint32_t Detector::this_process_id() { return static_cast<uint32_t>(::getpid()); }

std::optional<DetectedWindow> Detector::read_foreground() {
  auto w = probe_.foreground_window();
  // No window and one of our own both read as nothing in front. Pid 0 means the owner is unknown,
  // so it is not compared.
  if (!w || (w->pid != 0 && w->pid == own_pid_)) return std::nullopt;
  DetectedWindow d;
  d.pid = w->pid;
  d.title = cut_utf16(w->title, 511);
  d.class_name = cut_utf16(w->class_name, 255);
  d.window_rect = w->window_rect;
  d.monitor_rect = w->monitor_rect;
  d.hwnd = w->hwnd;
  if (d.pid != 0) d.exe_path = sanitize_utf8(probe_.process_image_path(d.pid));
  if (d.exe_path.size() > 4096) d.exe_path.clear();  // no sane path is longer
  if (!d.exe_path.empty()) {
    // The path gives the name when there is one; otherwise the last process list does, and failing
    // that the name stays empty.
    d.exe_name = exe_stem(d.exe_path);
  } else if (auto it = processes_.find(d.pid); d.pid != 0 && it != processes_.end()) {
    d.exe_name = it->second;
  }
  d.minimized = w->minimized;
  return d;
}

bool Detector::pass(const DetectSend& send) {
  // Runs on counts 0, 5, 10 and so on. The count rises only at the end of a pass, so one that
  // throws midway repeats the same count.
  if (pass_ % 5 == 0 && !snapshot(send)) return false;
  auto current = read_foreground();
  // sent_any_ lets the first report out even with no window, which would otherwise equal the
  // initial last_sent_.
  const bool changed = !sent_any_ || current != last_sent_;
  if (changed) {
    sent_any_ = true;
    last_sent_ = current;
    std::optional<ForegroundInfo> info;
    if (current) info = current->foreground();
    if (!send(detect_msg::Foreground{std::move(info)})) return false;
  }
  ++pass_;
  return true;
}

void detect_thread_main(DesktopProbe& probe, const DetectSend& send,
                        const std::function<void(std::chrono::milliseconds)>& sleep,
                        const std::function<void(std::string)>& log) {
  Detector d(probe);
  LoopGuard guard("识别线程", log);
  for (;;) {
    // Reset on each turn, so only a pass that returned false ends the loop.
    bool go_on = true;
    // A pass that failed is tried afresh a second later.
    guard.run([&] { go_on = d.pass(send); });
    if (!go_on) return;
    sleep(std::chrono::seconds(1));
  }
}

// No foreground window becomes an empty ForegroundInfo. The paths of a process list are not
// carried over; to_engine_msgs reads them before this call.
EngineMsg to_engine_msg(DetectMsg m) {
  if (auto* f = std::get_if<detect_msg::Foreground>(&m))
    return engine_msg::Foreground{f->info ? std::move(*f->info) : ForegroundInfo{}};
  if (auto* p = std::get_if<detect_msg::Processes>(&m))
    return engine_msg::Processes{std::move(p->names), std::move(p->starts)};
  return engine_msg::DetectFailed{std::get<detect_msg::Failed>(m).error};
}

std::vector<EngineMsg> to_engine_msgs(DetectMsg m) {
  std::vector<EngineMsg> out;
  std::string client;
  if (const auto* p = std::get_if<detect_msg::Processes>(&m)) {
    // The paths come in name order; if several names normalise to the client's, the last one is
    // used.
    for (const auto& [name, path] : p->paths)
      if (normalize_exe_name(name) == "hearthstone") client = path;
  }
  // Moves m away, so the client's path has to be copied out above.
  out.push_back(to_engine_msg(std::move(m)));
  // The client's folder decides the install, right after the list that shows it.
  if (!client.empty())
    out.push_back(engine_msg::Run{[client = std::move(client)](Engine& e) { (void)follow_running_client(e, client); }});
  return out;
}

// An error means only that the thread could not be started; a failure to read the processes
// arrives later as a message.
Status spawn_detect_thread(EngineSender tx, std::function<void(std::string)> log) {
  try {
    std::thread t([tx = std::move(tx), log = std::move(log)] {
      name_this_thread("corvenna-detect");
      std::unique_ptr<DesktopProbe> probe = make_desktop_probe();
      // Falls back to the process probe when there is no desktop probe.
      if (!probe) probe = make_process_probe();
      detect_thread_main(
          *probe,
          [&](DetectMsg m) {
            // Stops at the first refused message; the false travels up through pass and ends the
            // thread.
            for (auto& msg : to_engine_msgs(std::move(m)))
              if (!tx.send(std::move(msg))) return false;
            return true;
          },
          [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }, log);
    });
    // Nobody joins the thread, so it owns its sender, log and probe.
    t.detach();
    return Status::success();
  } catch (const std::system_error& e) {
    return Status::err(std::string("游戏识别线程启动失败：") + e.code().message());
  }
}

}  // namespace cv
