/*
 * Turns text into WAV files in a cache folder. A request is answered at once when its file is
 * there; otherwise it is queued for a worker loop that renders the job, writes the file and calls
 * the waiters. The key made from voice, rate and text names both the file and the queued job.
 * queue_mu guards the queue and the stop flag, status_mu the neural status with its failure text,
 * and neural_mu the engine slot. A neural job without an engine or without audio is spoken by the
 * fallback system voice.
 */
#include "speech/tts.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/private_dir.h"
#include "platform/thread_name.h"
#include "base/text.h"
#include "speech/wav.h"

namespace cv {

namespace fs = std::filesystem;

namespace {

// Three days: 3 × 86,400 seconds.
constexpr auto kCacheMaxAge = std::chrono::seconds(259'200);

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

void log_to(const LogLine& log, std::string line) {
  if (log) log(std::move(line));
}

// A cache hit is a regular file of its own; a link or anything else standing
// at the path is rendered again and replaced.
bool is_cached(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct Queued {
  std::optional<SynthReply> now;  // answered without the worker
};

// Steps 1 to 7 of a request: trim, resolve, key, cache lookup, queue.
Queued enqueue(const std::shared_ptr<TtsState>& st, std::string_view text, std::string_view voice, double rate,
               uint8_t priority, SynthWaiter waiter) {
  // On the early returns below the waiter is dropped uncalled; the caller has to deliver `now`
  // itself.
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return {SynthReply::err("没有要念的文字")};
  // The voice is settled when the request is made. A job queued with the fallback while the model
  // is loading keeps it, even if the engine is ready by the time it is rendered.
  const VoiceTarget target = resolve_voice(voice, st->neural_ready());
  std::string key = speech_key(target, rate, trimmed);
  fs::path path = st->cache_dir / (key + ".wav");
  if (is_cached(path)) return {SynthReply(std::move(path))};
  {
    std::lock_guard<std::mutex> lock(st->queue_mu);
    // `path` was built from `key` above, before the key is moved into the job.
    st->queue.add({std::move(key), std::string(trimmed), std::move(path), target, rate, priority}, std::move(waiter));
  }
  st->wake.notify_one();
  return {};
}

// Calls its callback once: with the answer, or with "语音线程已停止" when the
// last job holding it lets go unanswered.
class OnceReply {
 public:
  explicit OnceReply(SynthDone done) : done_(std::move(done)) {}
  OnceReply(const OnceReply&) = delete;
  OnceReply& operator=(const OnceReply&) = delete;
  ~OnceReply() {
    if (done_) done_(SynthReply::err("语音线程已停止"));
  }
  void answer(SynthReply r) {
    // The slot is emptied before the call, so a second answer and the destructor both find nothing
    // left to call.
    if (SynthDone d = std::exchange(done_, nullptr)) d(std::move(r));
  }

 private:
  SynthDone done_;
};

// In the same folder as the final file, so the rename stays within one file system. The ".part"
// ending keeps a half-written file from matching a cache lookup.
fs::path temp_path_for(const TakenSynth& job) { return job.path.parent_path() / (job.key + ".wav.part"); }

SynthReply render_system(SystemSynthesizer& voice, const std::string& name, const TakenSynth& job) {
  auto wav = voice.render(name, job.rate, job.text);
  if (!wav.ok()) return SynthReply::err(wav.error());
  normalize_wav_loudness(*wav);
  return write_speech_file(temp_path_for(job), job.path, *wav);
}

SynthReply render_neural(TtsState& st, SystemSynthesizer& voice, const TakenSynth& job) {
  // This handle is held for the whole render, so replacing the engine in the state meanwhile
  // cannot destroy the one in use.
  const auto engine = st.neural_engine();
  if (!engine) return render_system(voice, std::string(kFallbackVoice), job);
  // The engine takes a NUL-terminated text: a NUL inside would cut it short.
  std::string text = job.text;
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  // std::clamp would pass NaN through, so it is caught first and becomes normal speed. A rate of
  // 2.5 becomes 1.8, and 0.2 becomes 0.6.
  const double speed = std::isnan(job.rate) ? 1.0 : std::clamp(job.rate, 0.6, 1.8);
  auto audio = engine->generate(text, job.voice.speaker, static_cast<float>(speed));
  if (!audio || audio->samples.empty()) {
    log_to(st.log, "神经语音合成失败，改用慧慧：没有生成音频");
    return render_system(voice, std::string(kFallbackVoice), job);
  }
  return write_speech_file(temp_path_for(job), job.path, encode_wav(audio->samples, audio->sample_rate));
}

SynthReply render_job_unguarded(TtsState& st, SystemSynthesizer& voice, const TakenSynth& job) {
  if (job.voice.kind == VoiceTarget::Kind::Neural) return render_neural(st, voice, job);
  if (job.voice.fallback) {
    // exchange returns the old value, so only the first fallback job gets past this test. The flag
    // is set even when the status is Failed and nothing is logged.
    if (!st.fallback_noted.exchange(true)) {
      // A failed voice does not come this run: its failure line already said
      // 慧慧 speaks instead, once.
      const NeuralStatus now = st.neural_status();
      if (now == NeuralStatus::Downloading)
        log_to(st.log, "神经语音还在下载，这句先用慧慧");
      else if (now != NeuralStatus::Failed)
        log_to(st.log, "神经语音还没就绪，这句先用慧慧");
    }
    return render_system(voice, std::string(kFallbackVoice), job);
  }
  return render_system(voice, job.voice.name, job);
}

// One bad job must not end the thread: whatever a voice throws becomes that
// job's answer.
SynthReply render_job(TtsState& st, SystemSynthesizer& voice, const TakenSynth& job) {
  try {
    return render_job_unguarded(st, voice, job);
  } catch (const std::exception& e) {
    return SynthReply::err(std::string("语音合成出错：") + e.what());
  } catch (...) {
    return SynthReply::err("语音合成出错");
  }
}

}  // namespace

const char* neural_status_name(NeuralStatus s) {
  switch (s) {
    case NeuralStatus::Idle: return "idle";
    case NeuralStatus::Downloading: return "downloading";
    case NeuralStatus::Loading: return "loading";
    case NeuralStatus::Ready: return "ready";
    case NeuralStatus::Failed: return "failed";
  }
  // Reached only by a value outside the enum. Without a default case the compiler can warn when a
  // new status is not handled above.
  return "failed";
}

// Takes status_mu through neural_status, and the mutex is not recursive: do not call it with that
// lock held.
bool TtsState::neural_ready() { return neural_status() == NeuralStatus::Ready; }

NeuralStatus TtsState::neural_status() {
  std::lock_guard<std::mutex> lock(status_mu);
  return status;
}

void TtsState::set_neural_status(NeuralStatus s) {
  std::lock_guard<std::mutex> lock(status_mu);
  status = s;
}

// The first reason wins: one left earlier by note_neural_failure is kept over the more general
// `why` given here. Status and reason change under one lock, so a reader that sees Failed also
// finds the reason.
void TtsState::set_neural_failed(const std::string& why) {
  std::lock_guard<std::mutex> lock(status_mu);
  status = NeuralStatus::Failed;
  if (failure.empty()) failure = why;
}

// Leaves the status alone, so neural_failure keeps returning an empty text until the status
// becomes Failed.
void TtsState::note_neural_failure(const std::string& why) {
  std::lock_guard<std::mutex> lock(status_mu);
  if (failure.empty()) failure = why;
}

std::string TtsState::neural_failure() {
  std::lock_guard<std::mutex> lock(status_mu);
  return status == NeuralStatus::Failed ? failure : std::string();
}

std::shared_ptr<NeuralEngine> TtsState::neural_engine() {
  std::lock_guard<std::mutex> lock(neural_mu);
  return neural;
}

void TtsState::set_neural_engine(std::shared_ptr<NeuralEngine> engine) {
  // Declared outside the locked block: if this is the last handle, the old engine is destroyed
  // after neural_mu is released, and readers do not wait for it.
  std::shared_ptr<NeuralEngine> old;
  {
    std::lock_guard<std::mutex> lock(neural_mu);
    old = std::exchange(neural, std::move(engine));
  }
}

// Only asks and does not wait. A job being rendered is still finished and answered, while jobs
// left in the queue are not taken any more.
void TtsState::stop_worker() {
  {
    std::lock_guard<std::mutex> lock(queue_mu);
    // Set under the lock because a worker could otherwise test the flag, miss the notification and
    // then go to sleep for good.
    stopping = true;
  }
  wake.notify_all();
}

std::shared_ptr<TtsState> make_tts_state(fs::path cache_dir, fs::path models_dir, LogLine log) {
  auto st = std::make_shared<TtsState>();
  st->cache_dir = std::move(cache_dir);
  st->models_dir = std::move(models_dir);
  st->log = std::move(log);
  return st;
}

// Age counts from the last write, and a cache hit does not renew it. A file exactly three days old
// stays, as does one dated in the future. Subfolders stay too, since unlink does not remove
// folders.
void clean_speech_cache(const fs::path& dir, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    struct stat st {};
    // lstat judges a link by its own age, not its target's.
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - written > kCacheMaxAge) ::unlink(entry.path().c_str());
  }
}

fs::path open_speech_cache(const fs::path& temp_root, std::chrono::system_clock::time_point now, const LogLine& log) {
  // Per user: the temporary folder is shared and the file names are predictable.
  const fs::path wanted = temp_root / ("corvenna-tts-" + std::to_string(::geteuid()));
  auto dir = ensure_private_dir(wanted);
  if (!dir.ok()) {
    log_to(log, "语音缓存文件夹不可用，改用新的文件夹：" + dir.error());
    dir = make_unique_private_dir(wanted);
    if (!dir.ok()) {
      log_to(log, "语音缓存文件夹建不起来：" + dir.error());
      return wanted;
    }
  }
  clean_speech_cache(*dir, now);
  return *dir;
}

// The bytes go to the temporary name and reach the final one by a single rename, so a cache lookup
// never finds a half-written file.
SynthReply write_speech_file(const fs::path& temp, const fs::path& final_path, std::string_view bytes) {
  // A fresh file every time: a stale one or a link left at the name goes first.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return SynthReply::err(errno_text(errno));
  // O_EXCL makes the open fail if something has appeared at the name since the unlink, and mode
  // 0600 keeps the file to this user.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SynthReply::err(errno_text(errno));
  size_t done = 0;
  // write may take less than it was given: if 4,096 of 10,000 bytes go out, the next round starts
  // at offset 4,096 with 5,904 left. An interrupted call is repeated without moving on.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return SynthReply::err(errno_text(e));
    }
    done += static_cast<size_t>(n);
  }
  // close can report a delayed write error, so the file is renamed only after it succeeds.
  if (::close(fd) != 0) return SynthReply::err(errno_text(errno));
  // rename replaces whatever stands at the final name, a link included, without following it.
  if (::rename(temp.c_str(), final_path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return SynthReply::err(errno_text(e));
  }
  return final_path;
}

// For blank text or a cache hit `done` runs on the calling thread before this returns; for a
// rendered job it runs on the worker's thread.
void synthesize_async(const std::shared_ptr<TtsState>& state, std::string_view text, std::string_view voice,
                      double rate, uint8_t priority, SynthDone done) {
  // Only the job holds the reply, so a job dropped unanswered answers it on the way out.
  auto reply = std::make_shared<OnceReply>(std::move(done));
  Queued q = enqueue(state, text, voice, rate, priority, [reply](const SynthReply& r) { reply->answer(r); });
  // enqueue has dropped its waiter by now, but the local `reply` still holds the callback.
  if (q.now) reply->answer(std::move(*q.now));
}

SynthReply synthesize(const std::shared_ptr<TtsState>& state, std::string_view text, std::string_view voice,
                      double rate, uint8_t priority, std::chrono::milliseconds wait) {
  // Shared with the callback: after a timeout the job may still answer, and the promise must be
  // alive to take the unused result. Do not call this from the worker's thread, where it would
  // block the loop it is waiting for until the time runs out.
  auto reply = std::make_shared<std::promise<SynthReply>>();
  std::future<SynthReply> answer = reply->get_future();
  synthesize_async(state, text, voice, rate, priority, [reply](SynthReply r) { reply->set_value(std::move(r)); });
  if (answer.wait_for(wait) != std::future_status::ready) return SynthReply::err("语音线程没响应");
  return answer.get();
}

// Queues the job with an empty waiter, so the finished file in the cache is the only result and
// errors go unreported.
void prefetch_speech(const std::shared_ptr<TtsState>& state, std::string_view text, std::string_view voice,
                     double rate, uint8_t priority) {
  (void)enqueue(state, text, voice, rate, priority, nullptr);
}

void run_speech_worker(std::shared_ptr<TtsState> state, std::unique_ptr<SystemSynthesizer> voice) {
  TtsState& st = *state;
  while (true) {
    std::optional<TakenSynth> job;
    {
      std::unique_lock<std::mutex> lock(st.queue_mu);
      // The predicate takes the job itself, under the lock. A wake-up that finds no job goes back
      // to sleep, and once `stopping` is set no further job is taken.
      st.wake.wait(lock, [&] {
        if (st.stopping) return true;
        job = st.queue.take();
        return job.has_value();
      });
      if (st.stopping) return;
    }
    // Rendered without the lock, so new requests can be queued in the meantime.
    const SynthReply result = render_job(st, *voice, *job);
    std::vector<SynthWaiter> waiters;
    {
      std::lock_guard<std::mutex> lock(st.queue_mu);
      waiters = st.queue.finish(job->key);
    }
    // Called outside the lock: a waiter that makes another request needs queue_mu and would
    // otherwise deadlock.
    for (const auto& w : waiters) {
      try {
        // A prefetch leaves an empty waiter, which is skipped.
        if (w) w(result);
      } catch (...) {
        // A waiter's own failure is its caller's; the others still get their answer.
      }
    }
  }
}

// The synthesizer is created here, on the same thread that will use it.
void run_speech_worker(std::shared_ptr<TtsState> state) { run_speech_worker(std::move(state), make_system_synthesizer()); }

void speech_worker_thread(std::shared_ptr<TtsState> state) {
  name_this_thread("corvenna-tts");
  run_speech_worker(std::move(state));
}

Status start_speech_worker(std::shared_ptr<TtsState> state) {
  try {
    // Detached, so nothing joins it; its own handle keeps the state alive for as long as the loop
    // runs.
    std::thread(speech_worker_thread, std::move(state)).detach();
  } catch (const std::system_error& e) {
    return Status::err(std::string("语音线程启动失败：") + e.code().message());
  }
  return Status::success();
}

std::vector<VoiceInfo> build_voice_list(NeuralStatus neural, std::vector<SystemVoice> system) {
  std::vector<VoiceInfo> out;
  // Ids count from 0 and shown names from 1: "neural:0" appears as "本地音色 1". All five are listed
  // even before the engine is ready, with `ready` false.
  for (int n = 0; n <= 4; ++n) {
    out.push_back({"neural", std::nullopt, "本地神经语音", "neural:" + std::to_string(n), "zh-CN",
                   "本地音色 " + std::to_string(n + 1), neural == NeuralStatus::Ready, neural});
  }
  // The tips are Chinese: a voice that cannot read them is no choice.
  std::erase_if(system, [](const SystemVoice& v) { return !v.speaks_chinese; });
  // Leaves at least one entry marked ready, whatever the neural status.
  if (system.empty()) system.push_back({std::string(kFallbackVoice), std::string(kFallbackVoice), "zh-CN", "", true});
  for (const SystemVoice& v : system)
    out.push_back({"system", v.gender, "系统语音（兜底）", v.name, v.lang, v.name, true, std::nullopt});
  return out;
}

std::vector<VoiceInfo> list_voices_task(const std::shared_ptr<TtsState>& state) {
  // One read: every neural entry tells the same status.
  const NeuralStatus neural = state->neural_status();
  const std::string why = neural == NeuralStatus::Failed ? state->neural_failure() : std::string();
  auto installed = list_system_voices();
  // A failed listing counts as no installed voices, which build_voice_list turns into the single
  // fallback entry.
  auto out = build_voice_list(neural, installed.ok() ? std::move(*installed) : std::vector<SystemVoice>{});
  // Only neural entries carry a status, so system voices get no failure reason.
  for (VoiceInfo& v : out)
    if (v.status) v.reason = why;
  return out;
}

nlohmann::json voice_list_json(const std::vector<VoiceInfo>& voices) {
  nlohmann::json out = nlohmann::json::array();
  for (const VoiceInfo& v : voices) {
    nlohmann::json e = {{"engine", v.engine}, {"group", v.group}, {"id", v.id},
                        {"lang", v.lang},     {"name", v.name},   {"ready", v.ready}};
    // Gender, status and reason are left out when absent, not written as null: a reader has to
    // test for the key.
    if (v.gender) e["gender"] = *v.gender;
    if (v.status) e["status"] = neural_status_name(*v.status);
    if (!v.reason.empty()) e["reason"] = v.reason;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace cv
