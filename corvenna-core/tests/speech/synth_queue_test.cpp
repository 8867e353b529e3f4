/*
 * These tests follow a speech request from its voice name to its answer. resolve_voice picks a
 * neural speaker or a system voice, speech_key derives a stable key from voice, rate and text, and
 * SynthQueue orders requests by priority while gathering the waiters of one key in one job. take()
 * hands out an entry, but its job lives on until finish() returns the waiters, which the caller
 * then runs itself. No sound is made here.
 */
#include "speech/synth_queue.h"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(ResolveVoice, NeuralOnlyWhenReadyAndInRange) {
  // The flag marks a system voice that was chosen as a fallback; a voice asked for by name carries
  // false.
  const VoiceTarget fallback = VoiceTarget::system("Microsoft Huihui", true);
  struct Case {
    const char* voice;
    bool ready;
    VoiceTarget want;
  };
  // An empty name means neural speaker 2. After the "neural:" prefix the rest must be a whole
  // number in range, so a trailing blank, a sign that makes it negative or an overflowing number
  // gives the fallback. The prefix is case-sensitive: "Neural:2" is taken as the name of a system
  // voice, and such names do not depend on ready.
  const Case cases[] = {
      {"", true, VoiceTarget::neural(2)},
      {"neural:2", true, VoiceTarget::neural(2)},
      {"neural:02", true, VoiceTarget::neural(2)},
      {"neural:+4", true, VoiceTarget::neural(4)},
      {"neural:0", true, VoiceTarget::neural(0)},
      {"neural:7", true, fallback},
      {"neural:-1", true, fallback},
      {"neural:x", true, fallback},
      {"neural:", true, fallback},
      {"neural:2 ", true, fallback},
      {"neural:99999999999", true, fallback},
      {"neural:2", false, fallback},
      {"", false, fallback},
      {"Neural:2", true, VoiceTarget::system("Neural:2", false)},
      {"Microsoft Huihui", true, VoiceTarget::system("Microsoft Huihui", false)},
      {"English (America)", false, VoiceTarget::system("English (America)", false)},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_voice(c.voice, c.ready), c.want) << c.voice << " " << c.ready;
}

TEST(SpeechKey, KnownInputs) {
  // The digests are written out so that any change to the key text or the hash fails here; it
  // would give the same speech a new key.
  EXPECT_EQ(speech_key_text(VoiceTarget::neural(2), 1.0, "你好"), "neural:2|1|你好|loud|natural-pauses-v1");
  EXPECT_EQ(speech_key(VoiceTarget::neural(2), 1.0, "你好"), "9a3f31813ea61311cd58");
  EXPECT_EQ(speech_key_text(VoiceTarget::system("Microsoft Huihui", true), 1.10, "你好"), "Microsoft Huihui|1.1|你好|loud");
  EXPECT_EQ(speech_key(VoiceTarget::system("Microsoft Huihui", true), 1.10, "你好"), "aad42b154299d2cd89a3");
  // A fallback and an explicit request for the same voice share one file.
  EXPECT_EQ(speech_key(VoiceTarget::system("Microsoft Huihui", false), 0.8, "你好"), "035e93969a07d68e5f91");
  EXPECT_EQ(speech_key(VoiceTarget::system("Microsoft Huihui", true), 0.8, "你好"), "035e93969a07d68e5f91");
}

TEST(SpeechKey, RateWrittenShortestWithoutExponent) {
  struct Case {
    double rate;
    const char* text;
  };
  // The rate is part of the key, so one value must have one spelling. 0.1 + 0.2 is not the double
  // 0.3 and needs all 17 digits to be told apart from it.
  for (const Case c : {Case{1.0, "1"}, Case{1.10, "1.1"}, Case{1.25, "1.25"}, Case{0.8, "0.8"}, Case{2.0, "2"},
                       Case{0.1 + 0.2, "0.30000000000000004"}, Case{1e21, "1000000000000000000000"},
                       Case{1e-7, "0.0000001"}}) {
    EXPECT_EQ(format_rate(c.rate), c.text);
  }
}

SynthRequest request(std::string key, uint8_t priority) {
  // key is copied each time, not moved: a braced list is evaluated left to right, and the later
  // fields still read it.
  return {key, "text " + key, key + ".wav", VoiceTarget::neural(1), 1.0, priority};
}

TEST(SynthQueue, TakesSmallestPriorityThenFirstCome) {
  SynthQueue q;
  q.add(request("a", 3), nullptr);
  q.add(request("b", 1), nullptr);
  q.add(request("c", 1), nullptr);
  std::vector<std::string> order;
  // Each key is finished before the next take, so no job is left over; the loop ends when take()
  // comes back empty.
  while (auto t = q.take()) {
    order.push_back(t->key);
    q.finish(t->key);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_TRUE(q.empty());
}

TEST(SynthQueue, LaterRequestRaisesPriorityAndKeepsItsPlace) {
  SynthQueue q;
  q.add(request("tip", 4), nullptr);
  q.add(request("other", 0), nullptr);
  int answered = 0;
  q.add(request("tip", 0), [&](const SynthReply&) { ++answered; });
  // Priority 3 comes after 0 and must not push the entry back. The first add passed nullptr, which
  // does not count as a waiter, so three adds leave two.
  q.add(request("tip", 3), [&](const SynthReply&) { ++answered; });
  ASSERT_EQ(q.items().size(), 2u);
  EXPECT_EQ(q.items()[0].key, "tip");
  EXPECT_EQ(q.items()[0].priority, 0);
  EXPECT_EQ(q.items()[0].seq, 1u);
  EXPECT_EQ(q.jobs().at("tip").waiters.size(), 2u);
  // Equal priority: the first sequence wins.
  EXPECT_EQ(q.take()->key, "tip");
  for (const auto& w : q.finish("tip")) w(SynthReply(std::filesystem::path("tip.wav")));
  EXPECT_EQ(answered, 2);
}

TEST(SynthQueue, RequestDuringRenderingJoinsTheJobAndItsEntryIsDropped) {
  SynthQueue q;
  std::vector<std::string> answers;
  // One waiter serves both requests and records either the path or the error, so a failure must
  // reach each of them.
  auto waiter = [&](const SynthReply& r) { answers.push_back(r.ok() ? r->string() : r.error()); };
  q.add(request("k", 2), waiter);
  const auto taken = q.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->text, "text k");
  // The job stays while it is rendered; the new request joins it and queues
  // a second entry.
  q.add(request("k", 0), waiter);
  // take() removed the first entry, so the one counted here belongs to the second request.
  EXPECT_EQ(q.items().size(), 1u);
  EXPECT_EQ(q.next_seq(), 2u);
  for (const auto& w : q.finish("k")) w(SynthReply::err("失败"));
  EXPECT_EQ(answers, (std::vector<std::string>{"失败", "失败"}));
  // Without a job the leftover entry is dropped, not rendered again.
  EXPECT_FALSE(q.take());
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(q.finish("k").empty());
}

}  // namespace
}  // namespace cv
