// The running program measured as a user runs it, under Xvfb with openbox
// and xcompmgr, each run on a fresh temporary home:
//   idle      CPU of the program and its WebKit processes with no game, and
//             the memory of each;
//   long run  whole games replayed back to back through the real pages, the
//             main process's memory after each, every game's review request
//             counted at a model provider on loopback, and the web process
//             read with the overlay's queue empty (its card at rest for 5 s)
//             after game 10 and after the last;
//   live      a line appended to a followed Power.log -> "cv:speak" in the
//             overlay page, over every tip of a real log;
//   audio     "cv:speak" reaching the overlay page -> its audio playing, for
//             tips of 20 and 60 characters with each voice that is ready;
//   following CPU of each process while a live game is followed, once the
//             log's tips were all said, the orb held in each animated state
//             and then with the panel open, without a compositor, under
//             xcompmgr -c and under picom.
// Prints the figures and whether each goal was met (exit 1 when one was not);
// the goals are in measure_goals.h.
//   corvenna_measure [--quick] [--idle-seconds N] [--games N] [--speed X]
//                    [--live-games N] [--tips N] [--audio-tips N]
//                    [--follow-seconds N] [--only idle|long|live|audio|following]
// (defaults: 60 s idle beside 600 sleeping processes, 20 s per following reading, 40 games at 100x, 20 copies of the partial log live,
// 30 tips of each length)
// --quick is the self-check: a few seconds of idle, two games, a few tips;
// it checks that every part works (every tip heard, every reading taken),
// not the goals. Exit 77: no display.
// CV_MEASURE_DEBUG=1 prints the overlay's audio element events as they come.
// For the long run, CV_MEASURE_MUTED=1 starts the program muted (no speech at
// all) and CV_MEASURE_HIDE=1 hides the overlay first (nothing painted): what
// is left of the web process's growth is neither sound nor painting.
// CV_MEASURE_DESKTOP=picom (or "no", "xcompmgr") follows on that desktop only;
// CV_MEASURE_SHOTS=DIR saves the screen per orb state (import -window root);
// CV_MEASURE_CSS adds its rules to the overlay page while following: another
// way of drawing the orb weighed without a build.
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hearthstone/hs_locator.h"
#include "measure_goals.h"
#include "proc_usage.h"
#include "shell/welcome.h"
#include "support/fake_provider.h"
#include "support/program.h"
#include "tip_lines.h"
// Last: Xlib's macros (Status, Success) break the headers above.
#include "support/x_desktop.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace cv::bench;
using cv::test::Program;
using cv::test::ProgramOptions;

namespace {

constexpr int kSkip = 77;

struct Options {
  bool quick = false;
  int idle_seconds = 60;
  // The web process collects its start-up garbage about 12 s in, on eight
  // helper threads that end 10 s later: idle is measured after that.
  int settle_seconds = 30;
  int games = 40;
  double speed = 100;
  int live_games = 20;  // copies of the log, as the engine benchmark takes it
  int tips = 0;  // 0: every tip of the log
  int audio_tips = 30;  // per length and voice
  int follow_seconds = 20;  // per orb state and desktop
  int follow_settle_seconds = 5;
  std::string only;
};

// A temporary home, removed at the end.
class TempHome {
 public:
  explicit TempHome(const char* what) {
    std::string tmpl = (fs::temp_directory_path() / (std::string("cv-measure-") + what + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The program's output read on from where the last call stopped, line by line.
class OutputTail {
 public:
  explicit OutputTail(fs::path file) : file_(std::move(file)) {}
  // Lines completed since the last call.
  std::vector<std::string> new_lines() {
    std::ifstream in(file_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(read_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    read_ += chunk.size();
    partial_ += chunk;
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(partial_.substr(start, nl - start));
    partial_.erase(0, start);
    return out;
  }

 private:
  fs::path file_;
  size_t read_ = 0;
  std::string partial_;
};

// The environment every run shares: the game's folders inside the home, so
// nothing of the machine's own Wine prefix is found.
std::vector<std::pair<std::string, std::string>> game_env(const fs::path& home) {
  return {{"LOCALAPPDATA", (home / "local").string()},
          {"ProgramData", (home / "programdata").string()},
          {"WINEPREFIX", (home / "prefix").string()}};
}

// A data folder as a user who closed the welcome leaves it.
void prepare_data(const Program& p, const json& settings) {
  fs::create_directories(p.data_dir());
  std::ofstream(p.data_dir() / "settings.json") << settings.dump(2);
  std::ofstream(p.data_dir() / cv::kWelcomedMarker) << "0";
}

// Page scripts run in every page; these act in the overlay only.
std::string overlay_script(const json& config, const std::string& body) {
  return "const MEASURE = " + config.dump() + ";\n" +
         "const mlog = (s) => window.webkit.messageHandlers.cv_page_log.postMessage('MEASURE ' + s);\n" +
         "if (location.pathname.indexOf('overlay') >= 0) {\n" + body + "\n}\n";
}

bool wait_line(Program& p, const std::string& needle, std::chrono::milliseconds limit) {
  if (p.wait_for_output(needle, limit)) return true;
  std::fprintf(stderr, "measure: no \"%s\" in the program's output; its last lines:\n", needle.c_str());
  const std::string out = p.output();
  std::fprintf(stderr, "%s\n", out.substr(out.size() > 3000 ? out.size() - 3000 : 0).c_str());
  return false;
}

double mib(uint64_t kb) { return static_cast<double>(kb) / 1024.0; }

// The machine is shared: every figure carries the load it was taken under.
std::pair<double, double> load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0;
  in >> one >> five;
  return {one, five};
}

std::string load_text() {
  const auto [one, five] = load_average();
  char buf[64];
  std::snprintf(buf, sizeof buf, "load %.1f/%.1f", one, five);
  return buf;
}

std::string mem_text(const Memory& m) {
  char buf[96];
  if (m.pss_kb)
    std::snprintf(buf, sizeof buf, "RSS %.1f MiB, PSS %.1f MiB", mib(m.rss_kb), mib(*m.pss_kb));
  else
    std::snprintf(buf, sizeof buf, "RSS %.1f MiB (PSS not readable)", mib(m.rss_kb));
  return buf;
}

// Memory of every process of one role, summed.
Memory memory_by_role(const std::vector<ProcStat>& tree, pid_t main_pid, Role role, int* count) {
  Memory sum;
  bool pss = true;
  uint64_t pss_kb = 0;
  *count = 0;
  for (const auto& s : tree) {
    if (role_of(s, main_pid) != role) continue;
    ++*count;
    const Memory m = memory_of(s.pid);
    sum.rss_kb += m.rss_kb;
    if (m.pss_kb)
      pss_kb += *m.pss_kb;
    else
      pss = false;
  }
  if (pss && *count > 0) sum.pss_kb = pss_kb;
  return sum;
}

// --- idle -------------------------------------------------------------------

struct IdleResult {
  bool ok = false;
  IdleReadings readings;
};

// Sleeping processes beside the program, as a busy desktop has them: the
// process list reads every one of them each round.
class SleepingProcesses {
 public:
  explicit SleepingProcesses(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t c = ::fork();
      if (c == 0) {
        for (;;) ::pause();
      }
      if (c > 0) pids_.push_back(c);
    }
  }
  ~SleepingProcesses() {
    for (pid_t c : pids_) ::kill(c, SIGKILL);
    for (pid_t c : pids_) ::waitpid(c, nullptr, 0);
  }
  int count() const { return static_cast<int>(pids_.size()); }

 private:
  std::vector<pid_t> pids_;
};

IdleResult run_idle(const std::string& display, const Options& o) {
  IdleResult r;
  const SleepingProcesses beside(kIdleBesideProcesses);
  r.readings.beside = beside.count();
  TempHome home("idle");
  Program p(home.path());
  prepare_data(p, json::object());
  ProgramOptions po{display, {}, game_env(home.path()), overlay_script(json::object(), "mlog('ready');")};
  if (!p.start(po) || !wait_line(p, "PAGE MEASURE ready", 90s)) return r;
  std::this_thread::sleep_for(std::chrono::seconds(o.settle_seconds));

  const pid_t pid = p.pid();
  std::map<pid_t, ProcStat> before;
  std::map<pid_t, ProcStat> threads_before;  // of every process, by thread id
  for (const auto& s : process_tree(pid)) {
    before[s.pid] = s;
    for (const auto& t : threads_of(s.pid)) threads_before[t.pid] = t;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const double load_before = load_average().first;
  std::this_thread::sleep_for(std::chrono::seconds(o.idle_seconds));
  const auto tree = process_tree(pid);
  std::map<pid_t, std::vector<ProcStat>> threads_after;
  for (const auto& s : tree) threads_after[s.pid] = threads_of(s.pid);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (tree.empty() || !p.running()) {
    std::fprintf(stderr, "measure: the program ended while idle\n%s\n", p.output().c_str());
    return r;
  }

  const double per_pct = 100.0 / (ticks_per_second() * secs);
  std::map<Role, uint64_t> ticks;
  for (const auto& s : tree) {
    auto b = before.find(s.pid);
    ticks[role_of(s, pid)] += s.ticks - (b == before.end() ? 0 : std::min(b->second.ticks, s.ticks));
  }
  uint64_t all = 0;
  for (const auto& [role, t] : ticks) all += t;
  r.readings.cpu_pct = static_cast<double>(all) * per_pct;
  r.readings.load = std::max(load_before, load_average().first);
  std::printf("idle: %.0f s after start-up settled, %zu processes, beside %d sleeping ones (%s)\n", secs, tree.size(),
              r.readings.beside, load_text().c_str());
  std::printf("  CPU, share of one core: all %.2f %% (main %.2f %%, web %.2f %%, network %.2f %%, other %.2f %%)\n",
              r.readings.cpu_pct, ticks[Role::Main] * per_pct, ticks[Role::Web] * per_pct, ticks[Role::Network] * per_pct,
              ticks[Role::Other] * per_pct);

  // Where the wake-ups come from: every thread of every process that slept
  // and woke, busiest first. A thread's sleeps are its timers and polls.
  struct Busy {
    uint64_t ticks, wakeups;
    std::string name;
    bool operator<(const Busy& o) const { return ticks != o.ticks ? ticks < o.ticks : wakeups < o.wakeups; }
  };
  for (const auto& proc : tree) {
    std::vector<Busy> busy;
    uint64_t proc_ticks = 0, proc_wakeups = 0;
    for (const auto& t : threads_after[proc.pid]) {
      auto b = threads_before.find(t.pid);
      const bool old = b != threads_before.end();
      const uint64_t d = t.ticks - (old ? std::min(b->second.ticks, t.ticks) : 0);
      const uint64_t w = t.wakeups - (old ? std::min(b->second.wakeups, t.wakeups) : 0);
      proc_ticks += d;
      proc_wakeups += w;
      if (proc.pid == pid) r.readings.wakeups_per_s[t.comm] += static_cast<double>(w) / secs;
      if (d > 0 || w > 0) busy.push_back({d, w, t.pid == proc.pid ? "main thread" : t.comm});
    }
    std::sort(busy.rbegin(), busy.rend());
    std::string list;
    for (size_t i = 0; i < busy.size() && i < 8; ++i) {
      char buf[128];
      std::snprintf(buf, sizeof buf, "%s%s %.2f %% %.1f/s", i ? ", " : "", busy[i].name.c_str(),
                    busy[i].ticks * per_pct, busy[i].wakeups / secs);
      list += buf;
    }
    std::printf("  %s process %d: %.2f %%, %.1f wake-ups/s; threads: %s\n", role_name(role_of(proc, pid)), proc.pid,
                proc_ticks * per_pct, proc_wakeups / secs, list.empty() ? "none woke" : list.c_str());
  }

  std::printf("  memory, main process: %s\n", mem_text(memory_of(pid)).c_str());
  for (Role role : {Role::Web, Role::Network}) {
    int n = 0;
    const Memory m = memory_by_role(tree, pid, role, &n);
    std::printf("  memory, %d %s process%s: %s\n", n, role_name(role), n == 1 ? "" : "es", mem_text(m).c_str());
  }
  p.terminate();
  r.ok = true;
  return r;
}

// --- long run -----------------------------------------------------------------

struct LongResult {
  bool ok = false;
  LongReadings readings;
  std::vector<Memory> after;  // main process after each game
  std::vector<Memory> web_after;  // web processes after each game
};

// A model request made for a game's review (by its prompt).
bool is_review(const std::string& body) {
  const json j = json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("messages") || !j["messages"].is_array()) return false;
  for (const auto& m : j["messages"]) {
    if (!m.is_object() || !m.contains("content")) continue;
    if (m["content"].dump().find("一局酒馆战棋刚结束") != std::string::npos) return true;
  }
  return false;
}

int count_reviews(cv::test::FakeProvider& provider) {
  int n = 0;
  for (const auto& b : provider.bodies()) n += is_review(b) ? 1 : 0;
  return n;
}

// After the games named in MEASURE.rest the page waits until the overlay has
// nothing left to say and its card has not changed for MEASURE.restMs, says
// "rest" (seconds since the game ended, seconds since the card last changed,
// the card's state), holds still MEASURE.restHold for the reading, then says
// "resume" and whether the card stayed still ("held") or changed ("moved").
constexpr const char* kGamesScript = R"js(
const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
let sawReplay = false;
let ended = null;
cv.on('status', (s) => {
  const replaying = String((s && s.title) || '').indexOf('回放') >= 0;
  if (replaying) sawReplay = true;
  else if (sawReplay && ended) { sawReplay = false; const e = ended; ended = null; e(); }
});
const card = document.getElementById('mate');
let changed = performance.now();
new MutationObserver(() => { changed = performance.now(); })
  .observe(card, { subtree: true, childList: true, attributes: true, characterData: true });
const atRest = () => card.dataset.state !== 'speaking' && card.dataset.state !== 'alert' &&
  performance.now() - changed >= MEASURE.restMs;
(async () => {
  await cv.invoke('settings:set', { llm: { apiKey: 'measure-key' } });
  if (MEASURE.hide) cv.send('overlay:hide');
  const games = await cv.invoke('replay:list', MEASURE.file);
  if (!games.length) throw new Error('no game in the log');
  const game = games.reduce((a, b) => ((b.sizeMB || 0) > (a.sizeMB || 0) ? b : a));
  mlog('games-start ' + games.length);
  for (let g = 1; g <= MEASURE.games; g++) {
    const done = new Promise((res) => { ended = res; });
    sawReplay = false;
    await cv.invoke('replay:start', { file: MEASURE.file, index: game.index, speed: MEASURE.speed });
    await done;
    mlog('game-end ' + g);
    mlog('nodes ' + g + ' ' + document.getElementsByTagName('*').length);
    await sleep(MEASURE.pause);
    if (MEASURE.rest.includes(g)) {
      const t = performance.now();
      while (!atRest()) await sleep(200);
      mlog('rest ' + g + ' ' + ((performance.now() - t + MEASURE.pause) / 1000).toFixed(0) + ' ' +
        ((performance.now() - changed) / 1000).toFixed(1) + ' ' + card.dataset.state);
      const restAt = performance.now();
      await sleep(MEASURE.restHold);
      mlog('resume ' + g + ' ' + (changed < restAt ? 'held' : 'moved'));
    }
  }
  mlog('games-done');
})().catch((e) => mlog('error ' + (e && e.message)));
)js";

// The value after `key` on the last output line holding it, or "?".
std::string last_value(const std::string& out, const std::string& key) {
  const size_t at = out.rfind(key);
  if (at == std::string::npos) return "?";
  return out.substr(at + key.size(), out.find('\n', at) - at - key.size());
}

LongResult run_long(const std::string& display, const Options& o, const fs::path& log) {
  LongResult r;
  r.readings.games = o.games;
  cv::test::FakeProvider provider;
  provider.content("这局打得不错，下局继续保持节奏。");
  TempHome home("long");
  Program p(home.path());
  prepare_data(p, json{{"llm",
                        {{"mode", "direct"},
                         {"baseURL", provider.base() + "/v1"},
                         {"model", "measure"},
                         {"visionModel", "measure"}}},
                       {"server", {{"url", ""}}},
                       {"muted", std::getenv("CV_MEASURE_MUTED") != nullptr}});
  const int settle_ms = 1500;
  const std::vector<int> rest = rest_games(o.games);
  const json config{{"file", log.string()},
                    {"games", o.games},
                    {"speed", o.speed},
                    {"pause", settle_ms + 1000},
                    {"rest", rest},
                    {"restMs", kRestSeconds * 1000},
                    {"restHold", 3000},
                    {"hide", std::getenv("CV_MEASURE_HIDE") != nullptr}};
  ProgramOptions po{display, {}, game_env(home.path()), overlay_script(config, kGamesScript)};
  if (!p.start(po) || !wait_line(p, "PAGE MEASURE games-start", 90s)) return r;

  std::printf("long run: %d whole games at %gx, one after another\n", o.games, o.speed);
  const auto t0 = std::chrono::steady_clock::now();
  for (int g = 1; g <= o.games; ++g) {
    const std::string mark = "PAGE MEASURE game-end " + std::to_string(g) + "\n";
    if (!wait_line(p, mark, std::chrono::seconds(60 + static_cast<int>(1200 / o.speed)))) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    const Memory m = memory_of(p.pid());
    r.after.push_back(m);
    r.readings.main_rss_kb.push_back(m.rss_kb);
    r.readings.games_done = g;
    const int reviews = count_reviews(provider);
    int n = 0;
    const Memory web = memory_by_role(process_tree(p.pid()), p.pid(), Role::Web, &n);
    r.web_after.push_back(web);
    const std::string nodes = last_value(p.output(), "PAGE MEASURE nodes " + std::to_string(g) + " ");
    std::printf("  after game %2d: main %s; web %s; overlay page nodes %s; reviews requested so far %d\n", g,
                mem_text(m).c_str(), mem_text(web).c_str(), nodes.c_str(), reviews);
    if (std::find(rest.begin(), rest.end(), g) == rest.end()) continue;

    // At high speed tips come faster than they are spoken: the queue drains
    // long after the game. A minute after the last game is printed too.
    const std::string at_rest = "PAGE MEASURE rest " + std::to_string(g) + " ";
    const auto drain_limit = std::chrono::minutes(30);
    if (g == o.games && !o.quick && !p.wait_for_output(at_rest, 60s)) {
      const Memory later = memory_by_role(process_tree(p.pid()), p.pid(), Role::Web, &n);
      std::printf("  web processes 60 s after game %d, the overlay still speaking: %s\n", g, mem_text(later).c_str());
    }
    if (!wait_line(p, at_rest, drain_limit)) return r;
    const Memory web_rest = memory_by_role(process_tree(p.pid()), p.pid(), Role::Web, &n);
    // The card must still be at rest: the page holds still until "resume".
    const std::string resume = "PAGE MEASURE resume " + std::to_string(g) + " ";
    if (p.output().find(resume) != std::string::npos) {
      std::printf("  at rest after game %d: read too late, the page had gone on\n", g);
      continue;
    }
    std::istringstream said(last_value(p.output(), at_rest));
    double after_s = 0, still_s = 0;
    std::string state;
    said >> after_s >> still_s >> state;
    const bool held = wait_line(p, resume, 60s) && last_value(p.output(), resume) == "held";
    r.readings.rest.push_back({g, web_rest.rss_kb, still_s, state == "speaking" || state == "alert", held});
    std::printf("  at rest after game %2d (%.0f s after it ended, the card still for %.1f s, %s%s): web %s\n", g,
                after_s, still_s, state.c_str(), held ? "" : ", then changed", mem_text(web_rest).c_str());
    std::fflush(stdout);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  wait_line(p, "PAGE MEASURE games-done", 30s);
  r.readings.reviews = count_reviews(provider);
  int n = 0;
  const Memory web = memory_by_role(process_tree(p.pid()), p.pid(), Role::Web, &n);
  std::printf("  %d games in %.0f s; %zu model requests, %d of them reviews; web processes at the end: %s\n",
              r.readings.games_done, secs, provider.bodies().size(), r.readings.reviews, mem_text(web).c_str());
  if (r.web_after.size() >= 2)
    std::printf("  web processes RSS 1.5 s after game %d vs after game 2: %+.1f MiB\n", r.readings.games_done,
                mib(r.web_after.back().rss_kb) - mib(r.web_after[1].rss_kb));
  if (r.readings.rest.size() >= 2)
    std::printf("  web processes RSS at rest after game %d vs after game %d: %+.1f MiB\n", r.readings.rest.back().game,
                r.readings.rest.front().game,
                mib(r.readings.rest.back().web_rss_kb) - mib(r.readings.rest.front().web_rss_kb));
  if (r.after.size() >= 2) {
    const double m2 = static_cast<double>(r.after[1].rss_kb);
    const double mn = static_cast<double>(r.after.back().rss_kb);
    std::printf("  main process RSS after game %d vs after game 2: %+.1f %%\n", r.readings.games_done,
                (mn - m2) / m2 * 100.0);
  }
  const std::string out = p.output();
  if (out.find("PAGE MEASURE error") != std::string::npos) {
    std::fprintf(stderr, "measure: the page script failed:\n%s\n", out.c_str());
    return r;
  }
  p.terminate();
  r.ok = true;
  return r;
}

// --- live latency ---------------------------------------------------------------

struct LiveResult {
  bool ok = false;  // the run went through its tip lines
  LiveReadings readings;
};

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

LiveResult run_live(const std::string& display, const Options& o, const fs::path& log) {
  LiveResult r;
  std::ifstream in(log, std::ios::binary);
  const std::string one((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  for (int g = 0; g < o.live_games; ++g)
    for (auto& l : split_lines(one)) lines.push_back(std::move(l));

  TempHome home("live");
  std::vector<size_t> tip_lines = find_tip_lines(lines, home.path());
  if (o.tips > 0 && tip_lines.size() > static_cast<size_t>(o.tips)) tip_lines.resize(o.tips);
  const Install inst = make_install(home.path());
  if (auto w = cv::enable_power_log(cv::log_config_path_in(home.path() / "local")); !w) {
    std::fprintf(stderr, "measure: cannot write log.config: %s\n", w.error().c_str());
    return r;
  }
  Program p(home.path());
  prepare_data(p, json{{"hsPath", inst.dir.string()}, {"server", {{"url", ""}}}, {"features", {{"detectGames", false}}}});
  // The page's own clock at the event: the same wall clock as ours.
  const std::string body = "cv.on('speak', () => mlog('speak ' + Date.now()));\nmlog('ready');";
  ProgramOptions po{display, {}, game_env(home.path()), overlay_script(json::object(), body)};
  if (!p.start(po) || !wait_line(p, "PAGE MEASURE ready", 90s) || !wait_line(p, "读取日志：", 30s)) return r;

  OutputTail tail(p.output_path());
  std::vector<double> spoken;  // page times of every cv:speak
  auto poll = [&] {
    for (const auto& l : tail.new_lines()) {
      const size_t at = l.find("PAGE MEASURE speak ");
      if (at != std::string::npos) spoken.push_back(std::atof(l.c_str() + at + 19));
    }
  };

  std::mt19937 rng(12345);
  size_t pos = 0;
  for (size_t t : tip_lines) {
    write_up_to(inst.log, lines, pos, t, rng);
    poll();
    const size_t before = spoken.size();
    append(inst.log, lines[t]);
    const double written = wall_ms();
    pos = t + 1;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (spoken.size() == before && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
      poll();
    }
    if (spoken.size() == before)
      ++r.readings.missed;
    else
      r.readings.ms.push_back(spoken[before] - written);
    if (!p.running()) {
      std::fprintf(stderr, "measure: the program ended while following\n%s\n", p.output().c_str());
      return r;
    }
  }
  p.terminate();
  std::printf("live: %zu lines of %s, %zu tip lines\n", lines.size(), log.filename().c_str(), tip_lines.size());
  const auto& ms = r.readings.ms;
  if (!ms.empty())
    std::printf("  line written -> cv:speak in the overlay page over %zu tips (%zu missed): p50 %.1f ms, p95 %.1f ms, "
                "max %.1f ms\n",
                ms.size(), r.readings.missed, percentile(ms, 0.5), percentile(ms, 0.95),
                *std::max_element(ms.begin(), ms.end()));
  r.ok = true;
  return r;
}

// --- following a live game ---------------------------------------------------------

// The page holds the orb in each state of MEASURE.states in turn (the last
// with the panel open), saying "state N" as each begins, and keeps it there
// against the page's own changes for MEASURE.holdMs.
constexpr const char* kFollowingScript = R"js(
const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
const card = document.querySelector('.mate');
if (MEASURE.css) document.head.appendChild(Object.assign(document.createElement('style'), { textContent: MEASURE.css }));
let pin = null;
new MutationObserver(() => {
  if (pin && card.dataset.state !== pin) card.dataset.state = pin;
}).observe(card, { attributes: true, attributeFilter: ['data-state'] });
const run = async () => {
  for (let i = 0; i < MEASURE.states.length; ++i) {
    const st = MEASURE.states[i];
    pin = st.state;
    card.dataset.state = pin;
    if (st.panel !== card.classList.contains('expanded')) document.getElementById('btnExpand').click();
    mlog('state ' + i);
    await sleep(MEASURE.holdMs);
  }
  mlog('done');
};
// Once the log's game was read (live, or ended when its lines stopped), the
// orb is held in each state whatever the card says.
let last = '';
const live = setInterval(() => {
  const now = card.dataset.state + ' ' + document.getElementById('mateTier').textContent;
  if (now !== last) mlog('orb ' + (last = now));
}, 250);
// Then it waits until the log's own tips were all said (no caption, the card
// unchanged for MEASURE.quietMs), so each reading is the orb alone.
// The orb's own steps are no change of the card's.
let changed = performance.now();
new MutationObserver((records) => {
  if (!pin && records.some((r) => !(r.attributeName === 'style' && r.target.closest('.orb')))) changed = performance.now();
}).observe(card, { subtree: true, childList: true, attributes: true, characterData: true });
const caption = document.getElementById('caption');
const quiet = () => !caption.classList.contains('show') && card.dataset.state !== 'speaking' &&
  card.dataset.state !== 'alert' && performance.now() - changed >= MEASURE.quietMs;
setTimeout(async () => {
  clearInterval(live);
  const t = performance.now();
  while (!quiet() && performance.now() - t < MEASURE.quietWithinMs) await sleep(250);
  mlog('quiet ' + (quiet() ? 'yes' : 'no') + ' ' + ((performance.now() - t) / 1000).toFixed(0));
  mlog('watching');
  run();
}, MEASURE.startMs);
mlog('ready');
)js";

struct FollowState {
  const char* state;
  bool panel;
};
const std::vector<FollowState>& follow_states() {
  static const std::vector<FollowState> v{
      {"watching", false}, {"thinking", false}, {"speaking", false}, {"alert", false}, {"watching", true}};
  return v;
}
// CV_MEASURE_DESKTOP keeps the one desktop whose name starts with it.
const std::vector<const char*>& follow_desktops() {
  static const std::vector<const char*> v = [] {
    std::vector<const char*> all{"no compositor", "xcompmgr -c", "picom"}, out;
    const char* only = std::getenv("CV_MEASURE_DESKTOP");
    for (const char* d : all)
      if (only == nullptr || std::string(d).rfind(only, 0) == 0) out.push_back(d);
    return out;
  }();
  return v;
}

struct FollowingResult {
  bool ok = false;
  std::vector<FollowingReading> readings;
};

// One desktop of its own (Xvfb, openbox, the compositor), the program
// following the partial log as a game under way, read per orb state.
bool run_following_on(const char* desktop, const Options& o, const fs::path& log, FollowingResult& r) {
  cv::test::XDesktop x({cv::test::openbox(), 1920, 1080});
  if (!x.ok()) return std::fprintf(stderr, "measure: no desktop: %s\n", x.why().c_str()), false;
  const std::string which = desktop;
  if ((which == "xcompmgr -c" && !x.start_compositor({"-c"})) || (which == "picom" && !x.start_picom()))
    return std::fprintf(stderr, "measure: %s did not start\n", desktop), false;

  TempHome home("following");
  const Install inst = make_install(home.path());
  if (auto w = cv::enable_power_log(cv::log_config_path_in(home.path() / "local")); !w)
    return std::fprintf(stderr, "measure: cannot write log.config: %s\n", w.error().c_str()), false;
  Program p(home.path());
  // The client running, as the process list shows a Wine game.
  p.list_process(4242, "C:\\Program Files (x86)\\Hearthstone\\Hearthstone.exe");
  prepare_data(p, json{{"hsPath", inst.dir.string()}, {"server", {{"url", ""}}}});
  json states = json::array();
  for (const auto& st : follow_states()) states.push_back({{"state", st.state}, {"panel", st.panel}});
  const int hold_ms = (o.follow_settle_seconds + o.follow_seconds + 3) * 1000;
  json config{{"states", states},
              {"holdMs", hold_ms},
              {"startMs", o.quick ? 3000 : 20000},
              {"quietMs", 5000},
              {"quietWithinMs", o.quick ? 1000 : 300000}};
  if (const char* css = std::getenv("CV_MEASURE_CSS")) config["css"] = css;
  ProgramOptions po{x.display(), {}, game_env(home.path()), overlay_script(config, kFollowingScript)};
  if (!p.start(po) || !wait_line(p, "PAGE MEASURE ready", 90s) || !wait_line(p, "读取日志：", 30s)) return false;
  {
    std::ifstream in(log, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(inst.log, std::ios::binary | std::ios::app) << all;
  }
  if (!wait_line(p, "PAGE MEASURE watching", 660s)) return false;
  // A reading with the log's tips still being said is not the orb's own.
  const std::string quiet = last_value(p.output(), "PAGE MEASURE quiet ");
  std::printf("  %-13s the log's tips all said (and seconds waited): %s\n", desktop, quiet.c_str());
  if (!o.quick && quiet.rfind("yes", 0) != 0)
    return std::fprintf(stderr, "measure: the overlay was still saying tips\n"), false;

  const pid_t pid = p.pid();
  for (size_t i = 0; i < follow_states().size(); ++i) {
    if (!wait_line(p, "PAGE MEASURE state " + std::to_string(i), std::chrono::milliseconds(hold_ms + 30000))) return false;
    std::this_thread::sleep_for(std::chrono::seconds(o.follow_settle_seconds));
    if (const char* shots = std::getenv("CV_MEASURE_SHOTS")) {
      std::string name = which + "-" + std::to_string(i) + ".png";
      std::replace(name.begin(), name.end(), ' ', '-');
      const std::string cmd = "DISPLAY=" + x.display() + " import -window root '" + (fs::path(shots) / name).string() + "'";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "measure: no screenshot %s\n", name.c_str());
    }
    std::map<pid_t, uint64_t> before;
    for (const auto& s : process_tree(pid)) before[s.pid] = s.ticks;
    const auto t0 = std::chrono::steady_clock::now();
    const double load_before = load_average().first;
    std::this_thread::sleep_for(std::chrono::seconds(o.follow_seconds));
    const auto tree = process_tree(pid);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (tree.empty() || !p.running()) {
      std::fprintf(stderr, "measure: the program ended while following\n%s\n", p.output().c_str());
      return false;
    }
    const double per_pct = 100.0 / (ticks_per_second() * secs);
    std::map<Role, double> pct;
    double all = 0;
    for (const auto& s : tree) {
      auto b = before.find(s.pid);
      const double d = static_cast<double>(s.ticks - (b == before.end() ? 0 : std::min(b->second, s.ticks))) * per_pct;
      pct[role_of(s, pid)] += d;
      all += d;
    }
    const auto& st = follow_states()[i];
    FollowingReading reading{desktop, std::string(st.state) + (st.panel ? " + panel" : ""), all, pct[Role::Main],
                             pct[Role::Web], std::max(load_before, load_average().first)};
    std::printf("  %-13s %-17s all %5.2f %%  main %5.2f %%  web %5.2f %%  network %.2f %%  (%s)\n", desktop,
                reading.state.c_str(), all, pct[Role::Main], pct[Role::Web], pct[Role::Network], load_text().c_str());
    r.readings.push_back(std::move(reading));
  }
  p.terminate();
  return true;
}

FollowingResult run_following(const Options& o, const fs::path& log) {
  FollowingResult r;
  std::printf("following: a live game, %d s per reading after %d s (CPU, share of one core)\n", o.follow_seconds,
              o.follow_settle_seconds);
  r.ok = true;
  for (const char* d : follow_desktops())
    if (!run_following_on(d, o, log, r)) {
      std::fprintf(stderr, "measure: following under %s did not complete\n", d);
      r.ok = false;
    }
  return r;
}

// --- time to be heard -------------------------------------------------------------

struct AudioResult {
  bool ok = false;
  std::vector<AudioTip> tips;
};

// Delivers "cv:speak" the way the shell does and times the overlay's own
// sound: the moment its audio is made from the rendered speech (handed over)
// and the moment it starts (the buffer's start in the page's audio context,
// or an audio element's "playing"). Each tip is cut short once heard, as a
// newer one would, so the next starts on a quiet page. A tip not heard within
// MEASURE.within is reported with -1 for what did not happen.
constexpr const char* kAudioScript = R"js(
const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
let made = null;
let heard = null;
const RealAudio = window.Audio;
window.Audio = function (url) {
  const a = new RealAudio(url);
  if (made) made(String(url).length);
  a.addEventListener('playing', () => { if (heard) heard(() => { a.pause(); a.dispatchEvent(new Event('ended')); }); }, { once: true });
  if (MEASURE.debug) for (const ev of ['play', 'canplay', 'error', 'stalled', 'suspend', 'waiting', 'loadedmetadata'])
    a.addEventListener(ev, () => mlog('debug ' + ev + ' ' + (a.error ? a.error.code : '')));
  return a;
};
if (window.AudioContext) {
  const createBuffer = AudioContext.prototype.createBuffer;
  AudioContext.prototype.createBuffer = function (channels, frames, rate) {
    // The WAV it came from: 16-bit samples, Base64.
    if (made) made(Math.ceil((44 + frames * channels * 2) / 3) * 4);
    return createBuffer.apply(this, arguments);
  };
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function () {
    const r = start.apply(this, arguments);
    if (heard) heard(() => this.stop());
    return r;
  };
}
// Different text every tip: the speech cache must not answer.
const POOL = '我们这局先升本再找机会买强力随从保持血量不要急着刷新酒馆看看对手阵容决定站位';
const textOf = (len, i) => {
  let t = '';
  for (let k = 0; t.length < len; k++) t += POOL[(i * 7 + k * 3) % POOL.length];
  return t;
};
(async () => {
  const voices = await cv.invoke('tts:voices');
  const pick = [];
  const sys = voices.find((v) => v.engine === 'system' && v.ready);
  if (sys) pick.push(['system', sys.id]);
  const neural = voices.find((v) => v.engine === 'neural' && v.ready);
  if (neural) pick.push(['neural', neural.id]);
  else mlog('no-neural');
  for (const [kind, id] of pick) {
    await cv.invoke('settings:set', { voice: id, muted: false });
    await sleep(300);
    for (const len of MEASURE.lengths) {
      for (let i = 0; i < MEASURE.tips; i++) {
        let madeAt = 0, bytes = 0;
        const got = new Promise((res) => {
          made = (n) => { madeAt = performance.now(); bytes = n; };
          heard = (stop) => res(stop);
        });
        const t0 = performance.now();
        window.__CV_SHELL__._emit('cv:speak', { p: 'P1', text: textOf(len, i + len), speak: true, at: Date.now(), source: 'rule' });
        const playing = await Promise.race([got, sleep(MEASURE.within).then(() => null)]);
        const t1 = performance.now();
        made = heard = null;
        mlog('tip ' + kind + ' ' + len + ' ' + (playing ? (t1 - t0).toFixed(1) : '-1') + ' ' +
          (madeAt ? (madeAt - t0).toFixed(1) : '-1') + ' ' + bytes);
        if (playing) playing();
        await sleep(250);
      }
    }
  }
  mlog('audio-done');
})().catch((e) => mlog('error ' + (e && e.message)));
)js";

AudioResult run_audio(const std::string& display, const Options& o) {
  AudioResult r;
  TempHome home("audio");
  Program p(home.path());
  prepare_data(p, json{{"server", {{"url", ""}}}, {"features", {{"detectGames", false}}}});
  const json config{{"tips", o.audio_tips},
                    {"lengths", {20, 60}},
                    {"within", kHeardWithinMs},
                    {"debug", std::getenv("CV_MEASURE_DEBUG") != nullptr}};
  ProgramOptions po{display, {}, game_env(home.path()), overlay_script(config, kAudioScript)};
  const auto limit = std::chrono::seconds(120 + 2 * 2 * 6 * o.audio_tips);
  if (!p.start(po) || !wait_line(p, "PAGE MEASURE audio-done", limit)) return r;
  const std::string out = p.output();
  p.terminate();
  if (out.find("PAGE MEASURE error") != std::string::npos) {
    std::fprintf(stderr, "measure: the page script failed:\n%s\n", out.c_str());
    return r;
  }
  std::map<std::pair<std::string, int>, double> bytes;  // data URL size by voice and length
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    const size_t at = l.find("PAGE MEASURE ");
    if (at == std::string::npos) continue;
    std::istringstream w(l.substr(at + 13));
    std::string what;
    w >> what;
    if (what == "debug") std::fprintf(stderr, "%s\n", l.c_str());
    if (what != "tip") continue;
    AudioTip t;
    double heard = -1, made = -1, b = 0;
    w >> t.voice >> t.length >> heard >> made >> b;
    if (heard >= 0) t.heard_ms = heard;
    if (made >= 0) t.made_ms = made;
    if (b > 0) bytes[{t.voice, t.length}] = b;
    r.tips.push_back(t);
  }
  std::printf("time to be heard: cv:speak in the overlay page -> its audio playing (%s)\n", load_text().c_str());
  if (out.find("PAGE MEASURE no-neural") != std::string::npos)
    std::printf("  neural voice: not ready here (no runtime or no model), not measured\n");
  std::map<std::pair<std::string, int>, std::vector<const AudioTip*>> series;
  for (const auto& t : r.tips) series[{t.voice, t.length}].push_back(&t);
  for (const auto& [key, tips] : series) {
    std::vector<double> made, heard;
    size_t no_audio = 0;
    for (const AudioTip* t : tips) {
      if (t->made_ms) made.push_back(*t->made_ms);
      if (t->heard_ms) heard.push_back(*t->heard_ms);
      if (!t->made_ms && !t->heard_ms) ++no_audio;
    }
    std::printf("  %s voice, %d characters, %zu tips:\n", key.first.c_str(), key.second, tips.size());
    if (!made.empty())
      std::printf("    audio handed to the page over %zu tips: p50 %.1f ms, p95 %.1f ms, max %.1f ms (data URL %.0f KiB)\n",
                  made.size(), percentile(made, 0.5), percentile(made, 0.95), *std::max_element(made.begin(), made.end()),
                  bytes[key] / 1024.0);
    if (!heard.empty())
      std::printf("    first sample playing over %zu tips: p50 %.1f ms, p95 %.1f ms, max %.1f ms\n", heard.size(),
                  percentile(heard, 0.5), percentile(heard, 0.95), *std::max_element(heard.begin(), heard.end()));
    if (heard.size() < tips.size())
      std::printf("    %zu tips not heard within %.0f s (%zu of them had no audio handed over)\n",
                  tips.size() - heard.size(), kHeardWithinMs / 1000, no_audio);
  }
  r.ok = true;
  return r;
}

bool parse_args(int argc, char** argv, Options& o) {
  auto int_arg = [&](int& i, int& out) {
    if (i + 1 >= argc) return false;
    out = std::atoi(argv[++i]);
    return out > 0;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      o.quick = true;
      o.idle_seconds = 5;
      o.settle_seconds = 2;
      o.games = 2;
      o.speed = 400;
      o.tips = 5;
      o.audio_tips = 3;
      o.follow_seconds = 2;
      o.follow_settle_seconds = 1;
    } else if (a == "--idle-seconds") {
      if (!int_arg(i, o.idle_seconds)) return false;
    } else if (a == "--games") {
      if (!int_arg(i, o.games)) return false;
    } else if (a == "--live-games") {
      if (!int_arg(i, o.live_games)) return false;
    } else if (a == "--tips") {
      if (!int_arg(i, o.tips)) return false;
    } else if (a == "--follow-seconds") {
      if (!int_arg(i, o.follow_seconds)) return false;
    } else if (a == "--audio-tips") {
      if (!int_arg(i, o.audio_tips)) return false;
    } else if (a == "--speed" && i + 1 < argc) {
      o.speed = std::atof(argv[++i]);
      if (!(o.speed > 0)) return false;
    } else if (a == "--only" && i + 1 < argc) {
      o.only = argv[++i];
      if (o.only != "idle" && o.only != "long" && o.only != "live" && o.only != "audio" &&
          o.only != "following")
        return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  if (!parse_args(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: corvenna_measure [--quick] [--idle-seconds N] [--games N] [--speed X] [--live-games N] "
                 "[--tips N] [--audio-tips N] [--follow-seconds N] [--only idle|long|live|audio|following]\n");
    return 2;
  }
  if (!fs::exists(Program::executable())) {
    std::fprintf(stderr, "measure: no program at %s (build it first)\n", Program::executable().c_str());
    return 2;
  }
  std::string why;
  const std::string display = cv::test::start_xvfb({true, true}, &why);
  if (display.empty()) {
    std::printf("measure: skipped, no display: %s\n", why.c_str());
    return kSkip;
  }
  // CV_SHARED_DATA names the logs' folder for a build made elsewhere.
  const char* data_env = std::getenv("CV_SHARED_DATA");
  const fs::path data = data_env != nullptr && *data_env != '\0' ? data_env : CV_SHARED_DATA_DIR;
  const fs::path whole = data / "bg-whole-game-converted.Power.log";
  const fs::path partial = data / "bg-partial-enus.Power.log";
  const bool have_data = fs::exists(whole) && fs::exists(partial);
  if (!have_data) std::printf("measure: no logs in %s: the long run and the live run are skipped\n", data.c_str());

  // Goals are judged on full runs only; a quick run checks that each part works.
  std::vector<std::string> failed;
  auto judge = [&](const char* part, const std::vector<Failure>& f) {
    for (const auto& x : f) failed.push_back(std::string(part) + ": " + x.text);
  };
  const bool goals = !o.quick;
  auto want = [&](const char* part) { return o.only.empty() || o.only == part; };
  if (want("idle")) {
    const IdleResult r = run_idle(display, o);
    if (!r.ok) failed.push_back("idle run did not complete");
    else judge("idle", idle_failures(r.readings, goals));
    if (r.ok && goals && r.readings.load >= kCpuLoadGate)
      std::printf("  idle CPU not judged: load average %.1f, the goal is judged under %.0f\n", r.readings.load,
                  kCpuLoadGate);
  }
  if (have_data && want("long")) {
    const LongResult r = run_long(display, o, whole);
    if (!r.ok) failed.push_back("long run did not complete");
    judge("long run", long_failures(r.readings, goals));
  }
  if (have_data && want("live")) {
    const LiveResult r = run_live(display, o, partial);
    if (!r.ok) failed.push_back("the live run did not complete");
    else judge("live", live_failures(r.readings, goals));
  }
  if (have_data && want("following")) {
    const FollowingResult r = run_following(o, partial);
    if (!r.ok) failed.push_back("following a live game was not measured");
    judge("following", following_failures(r.readings, follow_states().size() * follow_desktops().size(), goals));
    const auto busy = std::count_if(r.readings.begin(), r.readings.end(),
                                    [](const FollowingReading& x) { return x.load >= kCpuLoadGate; });
    if (goals && busy > 0)
      std::printf("  following CPU not judged for %zu of %zu readings: load average %.0f or more\n",
                  static_cast<size_t>(busy), r.readings.size(), kCpuLoadGate);
  }
  if (want("audio")) {
    const AudioResult r = run_audio(display, o);
    if (!r.ok) failed.push_back("the time to be heard was not measured");
    else judge("time to be heard", audio_failures(r.tips, goals));
  }
  for (const auto& f : failed) std::printf("measure: FAILED: %s\n", f.c_str());
  if (failed.empty()) std::printf("measure: %s\n", o.quick ? "self-check passed" : "all goals met");
  return failed.empty() ? 0 : 1;
}
