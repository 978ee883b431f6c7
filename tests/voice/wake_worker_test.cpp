// The wake thread's steps on its own thread of the test, with the scripted
// audio source: opening the microphone, and which capture errors count.

#include "voice/wake/wake_worker.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/test_audio.hpp"
#include "voice/wake/audio_source.hpp"

namespace velka::voice {
namespace {

namespace fs = std::filesystem;

class WakeWorkerSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::sox({"-n", "-r", "16000", "-c", "1", "-b", "16",
                            (home_.root() / "tone.wav").string(), "synth", "1", "sine", "300"}),
              "");
  }
  void script(const std::string& json) { testing::put(script_path_, json); }

  testing::TempHome home_;
  fs::path script_path_ = home_.root() / "microphone.json";
  testing::ScopedEnv env_{{{"VELKA_AUDIO_SOURCE", script_path_.string()}}};
};

TEST_F(WakeWorkerSteps, AnUnreadableNameIsTheStandardMicrophone) {
  script(R"({"device":{"id":"usb/mic","name":null},"files":["tone.wav"]})");
  auto [sender, receiver] = frame_channel(kFramesCapacity);
  auto opened = open_microphone(std::move(sender), std::make_shared<std::atomic<bool>>(false),
                                std::make_shared<CommandChannel>(), 1);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->device_id, "usb/mic");
  EXPECT_EQ(opened->device_name, "Standardmikrofon");
  CaptureFrame frame;
  EXPECT_EQ(receiver.recv_for(std::chrono::seconds(10), frame), FrameReceiver::Received::kFrame);
}

TEST_F(WakeWorkerSteps, OnlyACaptureErrorOfTheCurrentStreamFailsTheWakeWord) {
  script(R"({"device":{"id":"usb/mic","name":"Mikro"},"files":["tone.wav"]})");
  std::vector<records::WakeEvent> events;
  auto shared = std::make_shared<WakeShared>();
  WakeWorker worker([&](const records::WakeEvent& e) { events.push_back(e); },
                    std::make_shared<CommandChannel>(), shared);

  SetEnabled on{true, {}};
  auto answer = on.reply.get_future();
  ASSERT_TRUE(handle_wake_command(worker, std::move(on)));
  auto armed = answer.get();
  ASSERT_TRUE(armed) << armed.error();
  EXPECT_EQ(armed->phase, "armed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(audio_source_counts().open, 1u);

  const uint64_t current = worker.stream_generation;
  ASSERT_TRUE(handle_wake_command(worker, CaptureError{"Mikrofonfehler: alt", current - 1}));
  EXPECT_EQ(current_wake_status(worker).phase, "armed");
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(audio_source_counts().open, 1u);

  ASSERT_TRUE(handle_wake_command(worker, CaptureError{"Mikrofonfehler: neu", current}));
  auto failed = current_wake_status(worker);
  EXPECT_EQ(failed.phase, "error");
  EXPECT_EQ(failed.error, "Mikrofonfehler: neu");
  EXPECT_TRUE(failed.enabled);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(shared->status.lock_ignoring_poison()->error, "Mikrofonfehler: neu");
  EXPECT_EQ(audio_source_counts().open, 0u);
  EXPECT_FALSE(worker.microphone);

  EXPECT_FALSE(handle_wake_command(worker, Shutdown{}));
}

}  // namespace
}  // namespace velka::voice
