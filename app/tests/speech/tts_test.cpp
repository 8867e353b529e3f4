/*
 * Checks the speech cache folder, the writing of a single cache file, and the speech service with
 * its worker thread. In the service tests requests enter the queue of a shared TtsState, and
 * run_speech_worker renders them through a fake system voice or a fake neural engine. Results are
 * judged by the returned path, the bytes in the file, the calls the fakes noted and the log.
 * Several tests first hold the worker inside a rendering, queue what they need and then let it go,
 * which makes order and sharing of jobs repeatable. A held voice has to be released before the
 * worker can be joined.
 */
#include "speech/tts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "platform/private_dir.h"
#include "test_util.h"
#include "speech/wav.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Uses lstat, so a link reports itself and not its target. The struct starts zeroed: if lstat
// fails, the mode is 0 and the type checks of the callers fail as well.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

// --- cache folder ---------------------------------------------------------

TEST(SpeechCache, MakesAPrivateFolderOfThisUser) {
  TempDir tmp;
  const fs::path dir = open_speech_cache(tmp.path(), std::chrono::system_clock::now(), nullptr);
  // The effective user id is part of the name, so users who share a temp folder get separate
  // caches.
  EXPECT_EQ(dir, tmp.path() / ("corvenna-tts-" + std::to_string(::geteuid())));
  EXPECT_TRUE(S_ISDIR(mode_of(dir)));
  EXPECT_EQ(mode_of(dir) & 0777, 0700u);
  // A second start keeps the folder and its files.
  tmp.write(dir.filename() / "k.wav", "x");
  EXPECT_EQ(open_speech_cache(tmp.path(), std::chrono::system_clock::now(), nullptr), dir);
  EXPECT_TRUE(fs::exists(dir / "k.wav"));
}

TEST(SpeechCache, TempFolderIsAnAbsoluteFolderThatExists) {
  TempDir tmp;
  tmp.write("file", "x");
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer that getenv returned. After the loop, old
  // only tells whether the variable was set at all.
  const std::string saved = old ? old : "";
  struct Case {
    // nullopt stands for an unset variable, which is a different case from one that is set to
    // nothing.
    std::optional<std::string> tmpdir;
    fs::path want;
  } cases[] = {
      {tmp.path().string(), tmp.path()},
      {std::nullopt, "/tmp"},
      {"", "/tmp"},
      {"/nonexistent", "/tmp"},
      {"relative/dir", "/tmp"},
      {(tmp.path() / "file").string(), "/tmp"},
  };
  for (const auto& c : cases) {
    if (c.tmpdir)
      ::setenv("TMPDIR", c.tmpdir->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    EXPECT_EQ(system_temp_dir(), c.want) << c.tmpdir.value_or("(unset)");
  }
  // The environment belongs to the whole process, so later tests would otherwise inherit the last
  // case.
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

TEST(SpeechCache, ReplacesWhatIsNotOursOrNotPrivate) {
  const std::string name = "corvenna-tts-" + std::to_string(::geteuid());
  struct Plant {
    const char* what;
    // at is the path where the cache folder belongs; elsewhere is a neighbour whose contents must
    // survive.
    std::function<void(const fs::path& at, const fs::path& elsewhere)> plant;
  };
  const Plant plants[] = {
      {"link to another folder", [](const fs::path& at, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, at); }},
      {"folder others may write to",
       [](const fs::path& at, const fs::path&) {
         // The umask cuts the mode of a new folder, so chmod sets the exact bits afterwards.
         fs::create_directory(at);
         ::chmod(at.c_str(), 0777);
         // Tightening the folder's mode would not be enough: a file that others could have put
         // there must be gone too, which the is_empty check below covers.
         std::ofstream(at / "planted.wav") << "evil";
       }},
      {"another user's folder",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         ::chmod(at.c_str(), 0700);
         // Only root can give a folder away; for anyone else it stays ours and private.
         (void)::chown(at.c_str(), 4242, 4242);
       }},
      {"plain file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "x"; }},
  };
  for (const auto& p : plants) {
    TempDir tmp;
    const fs::path elsewhere = tmp.path() / "elsewhere";
    fs::create_directory(elsewhere);
    std::ofstream(elsewhere / "keep.wav") << "keep";
    p.plant(tmp.path() / name, elsewhere);
    std::vector<std::string> logs;
    const fs::path dir = open_speech_cache(tmp.path(), std::chrono::system_clock::now(),
                                           [&](std::string l) { logs.push_back(l); });
    // Taken without following links, so a planted link left in place would fail the folder check
    // even though it leads to a folder.
    const auto m = mode_of(dir);
    EXPECT_TRUE(S_ISDIR(m) && !S_ISLNK(m)) << p.what;
    EXPECT_EQ(m & 0777, 0700u) << p.what;
    struct stat st {};
    ::lstat(dir.c_str(), &st);
    EXPECT_EQ(st.st_uid, ::geteuid()) << p.what;
    EXPECT_TRUE(fs::is_empty(dir)) << p.what;
    // Clearing the way must remove the link itself and not empty the folder behind it.
    EXPECT_TRUE(fs::exists(elsewhere / "keep.wav")) << p.what;
  }
}

TEST(SpeechCache, CleanUpRemovesFilesOlderThanThreeDays) {
  TempDir tmp;
  const auto now = std::chrono::system_clock::now();
  // Sets a file's time to the given number of seconds before now; a negative number puts it in the
  // future. last_write_time works on file_clock, hence the conversion.
  auto age = [&](const fs::path& p, std::chrono::seconds before) {
    const auto when = now - before;
    const auto ft = std::chrono::file_clock::from_sys(when);
    fs::last_write_time(p, ft);
  };
  const auto old = tmp.write("old.wav", "a");
  const auto part = tmp.write("old.wav.part", "a");
  const auto young = tmp.write("young.wav", "a");
  const auto future = tmp.write("future.wav", "a");
  fs::create_directory(tmp.path() / "olddir");
  // Three days are 3 * 86400 = 259200 s, so this file is one second past the limit and young.wav
  // one second short of it. Both are measured from the now that is handed to the clean-up, so a
  // slow run does not shift the border.
  age(old, 259'201s);
  age(part, 400'000s);
  age(young, 259'199s);
  // A time ahead of now gives a negative age, which must not count as old.
  age(future, -3600s);
  // Far over the limit, yet it stays: the clean-up takes files and leaves folders. The time is set
  // last, as adding files to a folder would change it.
  age(tmp.path() / "olddir", 400'000s);
  clean_speech_cache(tmp.path(), now);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(future));
  EXPECT_TRUE(fs::exists(tmp.path() / "olddir"));
  // A folder that cannot be listed is no failure.
  clean_speech_cache(tmp.path() / "missing", now);
}

// --- writing a cache file ---------------------------------------------------

TEST(WriteSpeechFile, ReplacesStaleFilesAndNeverFollowsLinks) {
  TempDir tmp;
  const fs::path outside = tmp.write("outside.txt", "precious");
  const fs::path final_path = tmp.path() / "k.wav";
  const fs::path temp = tmp.path() / "k.wav.part";

  // Longer than the new bytes on purpose: if the old file were written over without being cut, its
  // tail would follow "new".
  tmp.write("k.wav.part", "stale from an earlier run, longer than the new bytes");
  auto r = write_speech_file(temp, final_path, "new");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, final_path);
  EXPECT_EQ(slurp(final_path), "new");
  EXPECT_FALSE(fs::exists(temp));

  // Links now sit at both paths. Writing through the first or the second would change outside.txt.
  fs::create_symlink(outside, temp);
  // create_symlink fails on a path that exists, so the file from the first part has to go.
  fs::remove(final_path);
  fs::create_symlink(outside, final_path);
  r = write_speech_file(temp, final_path, "wav");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(slurp(outside), "precious");
  EXPECT_FALSE(fs::is_symlink(final_path));
  // The link at the final path was replaced by a regular file with the new bytes.
  EXPECT_EQ(slurp(final_path), "wav");

  const auto missing = write_speech_file(tmp.path() / "no" / "k.wav.part", tmp.path() / "no" / "k.wav", "x");
  ASSERT_FALSE(missing.ok());
  // The system's text for ENOENT is passed on as it is: the missing folder is reported and not
  // created.
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// --- the service and its worker ----------------------------------------------

// Stands in for the platform's voice so the tests can hold the worker inside
// a rendering and see what it was asked.
struct FakeVoiceLog {
  std::mutex mu;
  std::vector<std::string> calls;  // "name|rate|text"
  // Opens the gate. It can be set only once, since a second set_value throws; hold_first records
  // whether that is still to be done.
  std::promise<void> release;
  std::shared_future<void> gate;
  // Holds the first rendering only; later ones pass. TearDown also reads it to learn whether the
  // gate is still shut.
  bool hold_first = false;
  std::promise<void> first_started;
  std::string fail_text;  // render fails for this text
  std::string throw_text;  // render throws for this text
  // Members are built in order of declaration, so release exists before gate is assigned here.
  FakeVoiceLog() : gate(release.get_future().share()) {}
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
};

class FakeVoice final : public SystemSynthesizer {
 public:
  explicit FakeVoice(std::shared_ptr<FakeVoiceLog> log) : log_(std::move(log)) {}
  // The call is noted under the lock, but the waiting, throwing and failing happen after it is
  // dropped. A voice held with the lock would block snapshot() and set_hold(), and with them the
  // release.
  Result<std::string> render(std::string_view voice, double rate, std::string_view text) override {
    bool hold = false;
    {
      std::lock_guard<std::mutex> lock(log_->mu);
      log_->calls.push_back(std::string(voice) + "|" + format_rate(rate) + "|" + std::string(text));
      // The call was added just before, so a size of 1 means that this is the first one.
      hold = log_->hold_first && log_->calls.size() == 1;
    }
    if (hold) {
      // Tells the test that the worker is inside a rendering; start_busy_worker() waits for this.
      log_->first_started.set_value();
      log_->gate.wait();
    }
    if (!log_->throw_text.empty() && text == log_->throw_text) throw std::runtime_error("坏掉的声音");
    if (text == log_->fail_text) return Result<std::string>::err("系统语音合成失败");
    return wav_from_pcm16({1000, -2000}, 22050);  // quiet: the worker lifts it
  }

  std::string voice_id() const override { return {}; }

 private:
  std::shared_ptr<FakeVoiceLog> log_;
};

class SpeechService : public ::testing::Test {
 protected:
  void SetUp() override {
    state = make_tts_state(tmp.path(), tmp.path() / "models", [this](std::string l) {
      std::lock_guard<std::mutex> lock(log_mu);
      logs.push_back(std::move(l));
    });
  }
  // The stop is asked for first, then a voice that is still held is released, and the join comes
  // last: a worker waiting at the gate would not return. The flag keeps the gate from being set
  // twice when release_worker() has already run.
  void TearDown() override {
    if (worker.joinable()) {
      state->stop_worker();
      bool held = false;
      {
        std::lock_guard<std::mutex> lock(voice->mu);
        held = voice->hold_first;
      }
      if (held) voice->release.set_value();
      worker.join();
    }
  }
  void start_worker() { worker = std::thread([this] { run_speech_worker(state, std::make_unique<FakeVoice>(voice)); }); }
  // Starts the worker and holds it inside the rendering of `text`.
  void start_busy_worker(const std::string& text) {
    // Set before the worker starts, or the first rendering could slip past the gate.
    set_hold(true);
    start_worker();
    prefetch_speech(state, text, "busy voice", 1.0, 0);
    // Only now is the worker known to be busy, so what a test queues next stays queued until
    // release_worker().
    voice->first_started.get_future().wait();
  }
  void release_worker() {
    // Cleared before the gate opens, so that TearDown does not open it again.
    set_hold(false);
    voice->release.set_value();
  }
  void set_hold(bool hold) {
    std::lock_guard<std::mutex> lock(voice->mu);
    voice->hold_first = hold;
  }
  // Waits until n requests wait on the job of the key.
  void wait_for_waiters(const std::string& key, size_t n) {
    // Gives up after 2000 rounds of 1 ms, at least 2 s. The lock is dropped before each sleep so
    // that the requests can get into the queue.
    for (int k = 0; k < 2000; ++k) {
      {
        std::lock_guard<std::mutex> lock(state->queue_mu);
        const auto job = state->queue.jobs().find(key);
        if (job != state->queue.jobs().end() && job->second.waiters.size() >= n) return;
      }
      std::this_thread::sleep_for(1ms);
    }
    // FAIL() leaves this helper only; the calling test goes on with a recorded failure.
    FAIL() << "requests never queued";
  }
  std::vector<std::string> log_lines() {
    std::lock_guard<std::mutex> lock(log_mu);
    return logs;
  }

  TempDir tmp;
  std::shared_ptr<TtsState> state;
  std::shared_ptr<FakeVoiceLog> voice = std::make_shared<FakeVoiceLog>();
  std::thread worker;
  std::mutex log_mu;
  std::vector<std::string> logs;
};

TEST_F(SpeechService, BlankTextIsRefusedWithoutQueueing) {
  // The ideographic space U+3000 counts as blank, like the space, tab and line feed around it.
  const auto r = synthesize(state, " \t\u3000\n", "", 1.0, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "没有要念的文字");
  EXPECT_TRUE(state->queue.empty());
}

TEST_F(SpeechService, CacheHitAnswersAtOnceWithoutTheWorker) {
  // No worker runs: only the cache can answer.
  const std::string key = speech_key(VoiceTarget::system("Microsoft Huihui", true), 1.0, "你好");
  tmp.write(key + ".wav", "cached");
  // Blanks in front and an ideographic space behind name the same file.
  const auto r = synthesize(state, "  你好\u3000", "neural:2", 1.0, 0, 50ms);
  // neural:2 was asked for, yet the system voice's file answers, because no engine is ready. Had
  // the request been queued, the 50 ms limit would have ended it with an error.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, tmp.path() / (key + ".wav"));
  EXPECT_TRUE(state->queue.empty());
}

TEST_F(SpeechService, LinkAtTheCachePathIsNoHitAndAWaitIsBounded) {
  const std::string key = speech_key(VoiceTarget::system("Microsoft Huihui", true), 1.0, "你好");
  // An ordinary file with contents, so only the link in front of it can be the reason for the
  // refusal.
  const fs::path outside = tmp.write("outside.wav", "planted");
  fs::create_symlink(outside, tmp.path() / (key + ".wav"));
  // The link is not trusted, so the request queues; with no worker it gives up.
  const auto r = synthesize(state, "你好", "", 1.0, 0, 100ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "语音线程没响应");
  // Giving up ends the wait and not the job: the entry is still in the queue.
  EXPECT_EQ(state->queue.items().size(), 1u);
}

TEST_F(SpeechService, RendersOnceForConcurrentRequestsOfOneKey) {
  start_busy_worker("先占住");
  // The two requests differ in priority only. Priority is not part of the key, so they must meet
  // on one job.
  auto a = std::async(std::launch::async, [&] { return synthesize(state, "同一句", "", 1.0, 2); });
  auto b = std::async(std::launch::async, [&] { return synthesize(state, "同一句", "", 1.0, 0); });
  // Both requests are queued on one job before the worker is let go.
  wait_for_waiters(speech_key(VoiceTarget::system("Microsoft Huihui", true), 1.0, "同一句"), 2);
  release_worker();
  const auto ra = a.get();
  const auto rb = b.get();
  ASSERT_TRUE(ra.ok()) << ra.error();
  ASSERT_TRUE(rb.ok()) << rb.error();
  EXPECT_EQ(*ra, *rb);
  const auto calls = voice->snapshot();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Microsoft Huihui|1|同一句"), 1);
  // What was written is the voice's WAV, lifted to the common peak.
  const std::string wav = slurp(*ra);
  // A header of 44 bytes and two samples of 2 bytes each.
  ASSERT_EQ(wav.size(), 48u);
  // Bytes 46 and 47 are the second sample, low byte first. The voice gave -2000 as its loudest
  // value and the file holds -5000, a lift by 2.5; in hex the bytes are 78 EC.
  EXPECT_EQ(static_cast<int16_t>(static_cast<uint8_t>(wav[46]) | (static_cast<uint8_t>(wav[47]) << 8)), -5000);
}

TEST_F(SpeechService, WorkerHonoursPriorityThenArrival) {
  start_busy_worker("先占住");
  // A lower number goes first. Queued last-wanted first, so plain arrival order would fail the
  // check at the end.
  prefetch_speech(state, "三", "v", 1.0, 3);
  prefetch_speech(state, "一甲", "v", 1.0, 1);
  prefetch_speech(state, "一乙", "v", 1.0, 1);
  // A page request overtakes the prefetch of the same text and keeps its place.
  prefetch_speech(state, "页面", "v", 1.0, 4);
  // Takes the waiting job from priority 4 to 0, which puts it before the two at 1 and the one at
  // 3.
  auto page = std::async(std::launch::async, [&] { return synthesize(state, "页面", "v", 1.0, 0); });
  // The request runs on another thread; without this wait the worker could be let go before it has
  // moved the job.
  wait_for_waiters(speech_key(VoiceTarget::system("v", false), 1.0, "页面"), 1);
  release_worker();
  ASSERT_TRUE(page.get().ok());
  // Once this one is answered, the jobs in front of it have been rendered and the list below is
  // complete.
  const auto last = synthesize(state, "最后", "v", 1.0, 4);  // queued behind all of them
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(voice->snapshot(), (std::vector<std::string>{"busy voice|1|先占住", "v|1|页面", "v|1|一甲", "v|1|一乙",
                                                          "v|1|三", "v|1|最后"}));
}

TEST_F(SpeechService, RequestDuringItsRenderingGetsTheSameAnswer) {
  start_busy_worker("正在念");
  // The same key as the text now being rendered, so the request has to join that job and wait for
  // its result.
  auto joined = std::async(std::launch::async, [&] { return synthesize(state, "正在念", "busy voice", 1.0, 0); });
  wait_for_waiters(speech_key(VoiceTarget::system("busy voice", false), 1.0, "正在念"), 1);
  release_worker();
  const auto r = joined.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->filename().string(), speech_key(VoiceTarget::system("busy voice", false), 1.0, "正在念") + ".wav");
  // Queued behind whatever the joining request left, so by the time it is answered a second
  // rendering would be in the list.
  ASSERT_TRUE(synthesize(state, "后来", "v", 1.0, 0).ok());
  // The entry the joining request added was dropped, not rendered again.
  EXPECT_EQ(voice->snapshot(), (std::vector<std::string>{"busy voice|1|正在念", "v|1|后来"}));
}

TEST_F(SpeechService, ErrorsReachEveryWaiterAndTheWorkerGoesOn) {
  // Set before the worker starts, because the voice reads it without a lock.
  voice->fail_text = "坏";
  start_worker();
  const auto bad = synthesize(state, "坏", "v", 1.0, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "系统语音合成失败");
  EXPECT_TRUE(synthesize(state, "好", "v", 1.0, 0).ok());
  // A failed rendering is told to the requester and adds no log line.
  EXPECT_TRUE(log_lines().empty());
}

// Collects the answers of asynchronous requests and the threads they came on.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::thread::id>> got;  // path or "!error"
  // The callback keeps a pointer to this object, so Answers must outlive the requests it is handed
  // to. Errors are noted with a leading "!", which tells them from file names.
  SynthDone taker(std::string tag) {
    return [this, tag](SynthReply r) {
      std::lock_guard<std::mutex> lock(mu);
      got.emplace_back(tag + "=" + (r.ok() ? r->filename().string() : "!" + r.error()), std::this_thread::get_id());
      cv.notify_all();
    };
  }
  // False after 10 s without the nth answer. The predicate is checked before waiting, so answers
  // that came earlier count.
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return got.size() >= n; });
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return got.size();
  }
};

TEST_F(SpeechService, AsyncRequestsReturnAtOnceAndAreAnsweredByTheWorker) {
  const std::string hit_key = speech_key(VoiceTarget::system("v", false), 1.0, "已有");
  tmp.write(hit_key + ".wav", "cached");
  start_busy_worker("先占住");
  Answers answers;
  // The worker is held: none of these may block the calling thread.
  synthesize_async(state, "甲", "v", 1.0, 0, answers.taker("a"));
  synthesize_async(state, "甲", "v", 1.0, 0, answers.taker("b"));
  synthesize_async(state, "乙", "v", 1.0, 0, answers.taker("c"));
  // A cache hit and a blank text are answered before the call returns, on this thread.
  synthesize_async(state, "已有", "v", 1.0, 0, answers.taker("hit"));
  synthesize_async(state, "　", "v", 1.0, 0, answers.taker("blank"));
  // The worker is held, so these two can only have been given by the calls themselves; the other
  // three are still open.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers.got[0].first, "hit=" + hit_key + ".wav");
  EXPECT_EQ(answers.got[1].first, "blank=!没有要念的文字");
  EXPECT_EQ(answers.got[0].second, std::this_thread::get_id());
  release_worker();
  // Two answers from above and three from the worker: a, b and c.
  ASSERT_TRUE(answers.wait_for(5));
  const std::string a = speech_key(VoiceTarget::system("v", false), 1.0, "甲") + ".wav";
  const std::string c = speech_key(VoiceTarget::system("v", false), 1.0, "乙") + ".wav";
  std::vector<std::string> texts;
  for (const auto& [text, thread] : answers.got) {
    texts.push_back(text);
    if (!text.starts_with("hit") && !text.starts_with("blank")) {
      // Callbacks of queued requests run on the worker's thread, so a slow one would hold up the
      // next rendering.
      EXPECT_EQ(thread, worker.get_id()) << text;
    }
  }
  // Both callers of 甲 get the same file, in the order they asked, before the job of 乙 is answered.
  EXPECT_EQ(texts, (std::vector<std::string>{"hit=" + hit_key + ".wav", "blank=!没有要念的文字", "a=" + a, "b=" + a,
                                             "c=" + c}));
  // One rendering for the shared key.
  const auto calls = voice->snapshot();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "v|1|甲"), 1);
}

TEST_F(SpeechService, AsyncRequestOfADroppedJobIsAnsweredOnce) {
  Answers answers;
  synthesize_async(state, "没人念", "v", 1.0, 0, answers.taker("x"));
  EXPECT_EQ(answers.size(), 0u);
  {
    std::lock_guard<std::mutex> lock(state->queue_mu);
    // Replacing the queue destroys the job with its unanswered callback, which must still be
    // called, with an error.
    state->queue = SynthQueue();
  }
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(answers.got.at(0).first, "x=!语音线程已停止");
  // Being dropped and being answered must not add up to two calls.
  EXPECT_EQ(answers.size(), 1u);
}

TEST_F(SpeechService, FallbackIsNotedOncePerRun) {
  state->set_neural_status(NeuralStatus::Downloading);
  start_worker();
  ASSERT_TRUE(synthesize(state, "第一句", "", 1.0, 0).ok());
  ASSERT_TRUE(synthesize(state, "第二句", "neural:3", 1.0, 0).ok());
  // Asks for the system voice by name, so this is no fallback and would not earn a note anyway.
  ASSERT_TRUE(synthesize(state, "第三句", "Microsoft Huihui", 1.0, 0).ok());
  // Two sentences fell back, one for the default voice and one for neural:3, but only the first is
  // noted.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"神经语音还在下载，这句先用慧慧"}));
  EXPECT_EQ(voice->snapshot(), (std::vector<std::string>{"Microsoft Huihui|1|第一句", "Microsoft Huihui|1|第二句",
                                                          "Microsoft Huihui|1|第三句"}));
}

TEST_F(SpeechService, FallbackNoteWhileNotReady) {
  start_worker();
  ASSERT_TRUE(synthesize(state, "一句", "", 1.0, 0).ok());
  // No status was set here, so the wording differs from the one used while a download runs.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"神经语音还没就绪，这句先用慧慧"}));
}

class FakeNeural final : public NeuralEngine {
 public:
  // The text picks the outcome: 无声 gives audio without samples, 抛出 throws, and anything else gives
  // two samples. The request is noted first, so failed ones are listed too.
  std::optional<NeuralAudio> generate(const std::string& text, int32_t speaker, float speed) override {
    std::lock_guard<std::mutex> lock(mu);
    asked.push_back(text + "|" + std::to_string(speaker));
    speeds.push_back(speed);
    if (text.find("无声") != std::string::npos) return NeuralAudio{{}, 16000};
    if (text.find("抛出") != std::string::npos) throw std::bad_alloc();
    return NeuralAudio{{0.25f, -0.5f}, 16000};
  }
  int32_t sample_rate() const override { return 16000; }
  int32_t num_speakers() const override { return 5; }
  std::mutex mu;
  std::vector<std::string> asked;
  std::vector<float> speeds;
};

TEST_F(SpeechService, NeuralVoiceSpeaksWhenReady) {
  auto neural = std::make_shared<FakeNeural>();
  // The engine goes in before the status, so nobody can see Ready with an empty slot.
  state->set_neural_engine(neural);
  state->set_neural_status(NeuralStatus::Ready);
  start_worker();
  const auto fast = synthesize(state, "快", "neural:1", 2.0, 0);
  ASSERT_TRUE(fast.ok()) << fast.error();
  // The file is exactly what encode_wav makes of the engine's samples, so the lift given to the
  // quiet system voice does not show here.
  EXPECT_EQ(slurp(*fast), encode_wav({0.25f, -0.5f}, 16000));
  ASSERT_TRUE(synthesize(state, "慢", "", 0.5, 0).ok());
  std::string with_nul = "含";
  // Appended as a character, because a zero byte inside a literal would end the string there. The
  // engine gets the text without it, as 含零.
  with_nul += '\0';
  with_nul += "零";
  ASSERT_TRUE(synthesize(state, with_nul, "neural:0", 1.0, 0).ok());
  // The request without a voice name went to speaker 2, the default.
  EXPECT_EQ(neural->asked, (std::vector<std::string>{"快|1", "慢|2", "含零|0"}));
  // Rates are held between 0.6 and 1.8: 2.0 comes down to 1.8, 0.5 goes up to 0.6, and 1.0 passes
  // unchanged.
  EXPECT_EQ(neural->speeds, (std::vector<float>{1.8f, 0.6f, 1.0f}));
  EXPECT_TRUE(voice->snapshot().empty());
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(SpeechService, NeuralWithoutAudioFallsBackToTheSystemVoice) {
  state->set_neural_engine(std::make_shared<FakeNeural>());
  state->set_neural_status(NeuralStatus::Ready);
  start_worker();
  const auto r = synthesize(state, "无声", "neural:4", 1.0, 0);
  ASSERT_TRUE(r.ok()) << r.error();
  // Success with no samples counts as a failure of the engine, and the same text is given to the
  // system voice.
  EXPECT_EQ(voice->snapshot(), (std::vector<std::string>{"Microsoft Huihui|1|无声"}));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"神经语音合成失败，改用慧慧：没有生成音频"}));
  // The neural key now names the system voice's audio.
  EXPECT_EQ(r->filename().string(), speech_key(VoiceTarget::neural(4), 1.0, "无声") + ".wav");
}

TEST_F(SpeechService, StoppedWorkerIsReported) {
  // A job whose waiter is dropped without an answer (the worker is gone).
  auto r = std::async(std::launch::async, [&] { return synthesize(state, "没人念", "v", 1.0, 0); });
  // The queue may be replaced only after the request is in it; a later arrival would land in the
  // new queue and wait there.
  wait_for_waiters(speech_key(VoiceTarget::system("v", false), 1.0, "没人念"), 1);
  {
    std::lock_guard<std::mutex> lock(state->queue_mu);
    state->queue = SynthQueue();
  }
  const auto got = r.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "语音线程已停止");
}

TEST_F(SpeechService, ThrowingRenderingAnswersItsJobAndTheWorkerGoesOn) {
  voice->throw_text = "炸";
  state->set_neural_engine(std::make_shared<FakeNeural>());
  state->set_neural_status(NeuralStatus::Ready);
  start_worker();
  // Both voices: the system voice throws a runtime error, the neural one bad_alloc.
  const auto sys = synthesize(state, "炸", "v", 1.0, 0);
  ASSERT_FALSE(sys.ok());
  EXPECT_EQ(sys.error(), "语音合成出错：坏掉的声音");
  const auto neural = synthesize(state, "抛出", "neural:1", 1.0, 0);
  ASSERT_FALSE(neural.ok());
  // Only the start is compared, because the text of bad_alloc's what() is left to the standard
  // library.
  EXPECT_TRUE(neural.error().starts_with("语音合成出错")) << neural.error();
  EXPECT_TRUE(synthesize(state, "好", "v", 1.0, 0).ok());
  std::lock_guard<std::mutex> lock(state->queue_mu);
  // Failed jobs must leave the table as well, or a later request for the same key would join a job
  // that nobody finishes. The lock ends with the test body, before TearDown stops the worker.
  EXPECT_TRUE(state->queue.jobs().empty());
}

}  // namespace
}  // namespace cv
