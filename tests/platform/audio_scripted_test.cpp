// The scripted audio source: WAV files of every accepted layout, made by
// espeak-ng and sox, and the stream events a script plays.

#include "platform/audio_scripted.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "support/temp_home.hpp"
#include "support/test_audio.hpp"
#include "support/waits.hpp"

namespace velka::platform::audio {
namespace {

namespace fs = std::filesystem;

// Each row runs decode_wav twice, on the layout under test and on a 16-bit copy of the same file
// made by sox. Comparing the two needs no stored samples, but it relies on the 16-bit path being
// right.
TEST(ScriptedAudio, WavFilesOfEveryAcceptedLayoutDecodeToTheSameSound) {
  testing::TempHome dir;
  struct Row {
    std::vector<std::string> format;
    SampleType type;
    uint16_t channels;
    uint32_t rate;
  } rows[] = {
      {{"-b", "8", "-e", "unsigned-integer"}, SampleType::kU8, 1, 22050},
      {{"-b", "24", "-e", "signed-integer"}, SampleType::kI24, 1, 22050},
      {{"-b", "32", "-e", "signed-integer"}, SampleType::kI32, 1, 22050},
      {{"-b", "32", "-e", "floating-point"}, SampleType::kF32, 1, 22050},
      {{"-b", "64", "-e", "floating-point"}, SampleType::kF64, 1, 22050},
      {{"-b", "16", "-c", "2", "-r", "48000"}, SampleType::kI16, 2, 48000},
      {{"-b", "16", "-c", "6", "-r", "44100"}, SampleType::kI16, 6, 44100},
  };
  for (const auto& row : rows) {
    fs::path file = dir.root() / "sound.wav";
    fs::path reference = dir.root() / "reference.wav";
    // The sound helpers return an error text, empty on success, so comparing with "" prints the
    // reason when a tool fails.
    ASSERT_EQ(testing::spoken_wav(file, "Hey Velka", row.format), "");
    // sox's own 16-bit copy, without dither.
    ASSERT_EQ(
        testing::sox({"-D", file.string(), "-b", "16", "-e", "signed-integer", reference.string()}),
        "");
    auto decoded = decode_wav(testing::slurp(file));
    ASSERT_TRUE(decoded) << decoded.error();
    auto expected = decode_wav(testing::slurp(reference));
    ASSERT_TRUE(expected) << expected.error();
    // The sample type names the layout in the file, while the decoded samples are floats for every
    // layout. That is why they can be compared directly below.
    EXPECT_EQ(decoded->sample_type, row.type) << sample_type_name(row.type);
    EXPECT_EQ(decoded->channels, row.channels);
    EXPECT_EQ(decoded->sample_rate, row.rate);
    ASSERT_EQ(decoded->samples.size(), expected->samples.size());
    // An empty result on both sides would pass the size check and skip the loop, so a minimum
    // length is required.
    ASSERT_GT(decoded->samples.size(), 1000u);
    float worst = 0;
    for (size_t i = 0; i < decoded->samples.size(); ++i) {
      worst = std::max(worst, std::abs(decoded->samples[i] - expected->samples[i]));
    }
    // Within the rounding to 16 bits.
    EXPECT_LE(worst, 1.0f / 32768) << sample_type_name(row.type);
  }
  EXPECT_FALSE(decode_wav("RIFF\x04\0\0\0WAVE"));
  EXPECT_FALSE(decode_wav("not a wav file"));
}

// What a stream hands its callbacks, collected under a lock.
struct Collected {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<size_t> block_sizes;
  std::vector<uint16_t> u16;
  std::vector<std::string> errors;  // "underrun" or the text

  // The predicate runs with the mutex held and must not lock it again. wait_for tests it before
  // sleeping, after each wake-up and once more at the time limit, so a change that nobody
  // announces is still noticed in the end.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, testing::kProgramWait, pred);
  }
};

TEST(ScriptedAudio, AStreamPlaysItsEventsAndDropsItsCallbacksOnDisconnect) {
  testing::TempHome dir;
  fs::path file = dir.root() / "tone.wav";
  ASSERT_EQ(testing::sox({"-n", "-r", "8000", "-c", "1", "-b", "16", file.string(), "synth", "0.2",
                          "sine", "440"}),
            "");
  ScriptedSource source;
  // Openings are counted per key. A path inside the temporary folder keeps the counts of this test
  // apart from those of others.
  source.key = (dir.root() / "script").string();
  source.has_device = true;
  source.device_id = "test/1";
  source.files = {file};
  source.sample_type = SampleType::kU16;
  source.pace = 20;
  using Kind = ScriptedEvent::Kind;
  // Times and the burst length are in milliseconds of sound. At 8000 Hz the burst of 100 gives a
  // first block of 800 samples, and the disconnect at 400 ends the stream after 3200.
  source.events = {{0, Kind::kBurst, "", 100},
                   {100, Kind::kUnderrun, "", 0},
                   {120, Kind::kError, "gone", 0},
                   {400, Kind::kDisconnect, "", 0}};
  auto device = scripted_input_device(source);
  ASSERT_TRUE(device && *device);
  auto config = (*device)->default_input_config();
  ASSERT_TRUE(config);
  // The configuration mixes two origins: the sample type is the one set in the source, although
  // the file holds signed 16-bit samples, and the rate is that of the file.
  EXPECT_EQ(config->sample_type, SampleType::kU16);
  EXPECT_EQ(config->sample_rate, 8000u);

  // Shared with both callbacks, because the test goes on reading it after the stream has dropped
  // them.
  auto seen = std::make_shared<Collected>();
  // A marker for the lifetime of the data callback, which captures a copy. Once the test gives up
  // its own pointer, the weak pointer expires exactly when the callback is destroyed.
  auto owned_by_callback = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned_by_callback;
  auto stream = (*device)->build_input_stream(
      *config,
      [seen, owned_by_callback](SampleBlock block) {
        // The block is a variant. std::get throws if it holds another type, so this line also
        // checks that the blocks match the configured type.
        auto samples = std::get<std::span<const uint16_t>>(block);
        std::lock_guard lock(seen->mutex);
        seen->block_sizes.push_back(samples.size());
        seen->u16.insert(seen->u16.end(), samples.begin(), samples.end());
        seen->changed.notify_all();
      },
      [seen](const StreamError& error) {
        std::lock_guard lock(seen->mutex);
        seen->errors.push_back(error.kind == StreamErrorKind::kBufferUnderrun ? "underrun"
                                                                              : error.text);
        seen->changed.notify_all();
      });
  ASSERT_TRUE(stream) << stream.error();
  // Without this the test itself would keep the marker alive, and the wait for its expiry could
  // never succeed.
  owned_by_callback.reset();
  // A stream counts as opened as soon as it is built, before start is called.
  EXPECT_EQ(scripted_source_counts(source.key).openings, 1u);
  EXPECT_EQ(scripted_source_counts(source.key).open, 1u);
  ASSERT_TRUE((*stream)->start());
  // 400 ms at 8000 Hz are 3200 samples: the burst of 800 and then 30 blocks of 80. The underrun
  // and the error lie earlier on the time line, so both have been reported by then.
  ASSERT_TRUE(seen->wait([&] { return seen->u16.size() >= 3200; }));
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->block_sizes.front(), 800u) << "100 ms in one callback";
    EXPECT_EQ(seen->block_sizes[1], 80u) << "then 10 ms blocks";
    EXPECT_EQ(seen->errors, (std::vector<std::string>{"underrun", "gone"}));
    // The 0.2 s of tone are 1600 samples, so index 3000 lies well past its end. Silence in
    // unsigned 16-bit is the midpoint 32768, not 0.
    EXPECT_EQ(seen->u16[3000], 32768) << "silence after the file's 0.2 s";
  }
  ASSERT_TRUE(seen->wait([&] { return watch.expired(); })) << "callbacks dropped at 400 ms";
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->u16.size(), 3200u) << "400 ms, then nothing";
  }
  // Destroying the stream must bring the number of open streams back to zero, even though the
  // disconnect has already dropped its callbacks.
  stream->reset();
  EXPECT_EQ(scripted_source_counts(source.key).open, 0u);
}

TEST(ScriptedAudio, OpeningsPlayTheirFilesInTurnThenTheLast) {
  testing::TempHome dir;
  std::vector<fs::path> files;
  // The two files differ in sample rate, so the rate in the configuration tells which file an
  // opening was given.
  for (const char* rate : {"8000", "16000"}) {
    files.push_back(dir.root() / (std::string(rate) + ".wav"));
    ASSERT_EQ(testing::sox({"-n", "-r", rate, "-c", "1", "-b", "16", files.back().string(), "trim",
                            "0", "0.1"}),
              "");
  }
  ScriptedSource source;
  source.key = (dir.root() / "turns").string();
  source.has_device = true;
  source.files = files;
  std::vector<uint32_t> rates;
  // One opening more than there are files: the third has no file of its own and gets the last one
  // again, which gives 8000, 16000, 16000.
  for (int i = 0; i < 3; ++i) {
    auto device = scripted_input_device(source);
    ASSERT_TRUE(device && *device);
    auto config = (*device)->default_input_config();
    ASSERT_TRUE(config);
    rates.push_back(config->sample_rate);
    // The stream is never started and ends with the iteration. Building it is enough to count as
    // an opening, and its end brings the open count back to zero.
    auto stream = (*device)->build_input_stream(
        *config, [](SampleBlock) {}, [](const StreamError&) {});
    ASSERT_TRUE(stream);
  }
  EXPECT_EQ(rates, (std::vector<uint32_t>{8000, 16000, 16000}));
  EXPECT_EQ(scripted_source_counts(source.key).openings, 3u);
  EXPECT_EQ(scripted_source_counts(source.key).open, 0u);
  source.has_device = false;
  auto none = scripted_input_device(source);
  ASSERT_TRUE(none);
  // Having no input device is not an error: the call succeeds and holds a null pointer, so callers
  // have to check both.
  EXPECT_EQ(*none, nullptr);
}

}  // namespace
}  // namespace velka::platform::audio
