// The microphone's callbacks and what they hand on: resampling to 16 kHz
// mono, framing into the bounded frames channel, error reports with their
// stream generation, the WAV file of a capture; and the phase model.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <thread>

#include "voice/wake/capture.hpp"
#include "voice/wake/frame_channel.hpp"
#include "voice/wake/microphone.hpp"
#include "voice/wake/wake_command.hpp"
#include "voice/wake/wake_phase.hpp"

namespace velka::voice {
namespace {

using std::chrono::milliseconds;

// A capture state on a fresh channel, with its receiving ends.
struct Rig {
  // Ties one capture state to both of its outputs: converted frames leave through the frame
  // channel, errors through the command channel. No CommandReceiver is made here; messages wait in
  // the command channel until reports() takes them.
  Rig(uint64_t channels, uint32_t rate, size_t capacity = 150)
      : commands(std::make_shared<CommandChannel>()) {
    auto [sender, receiver] = frame_channel(capacity);
    // The receiving end sits in an optional so that a test can destroy it early and play a
    // consumer that has gone.
    frames.emplace(std::move(receiver));
    // Generation 7 is just a mark. It comes back as "@7" in reports(), which shows that the
    // reporter passes its stream's generation on.
    reporter = std::make_shared<const CaptureErrorReporter>(CaptureErrorReporter{commands, 7});
    // The sending end moves into the state, while the dropout flag stays shared, so a test can
    // read what the state sets during a callback.
    state.emplace(std::move(sender), dropout, reporter, channels, rate);
  }
  std::vector<CaptureFrame> take_frames() {
    std::vector<CaptureFrame> out;
    CaptureFrame frame;
    // With a wait of zero this drains what is queued and stops at the first answer that is not a
    // frame, whether the channel is empty or closed. It must not run after frames.reset(), as the
    // optional is then empty.
    while (frames->recv_for(milliseconds(0), frame) == FrameReceiver::Received::kFrame) {
      out.push_back(frame);
    }
    return out;
  }
  // The capture errors sent so far, as "message@generation".
  std::vector<std::string> reports() {
    std::vector<std::string> out;
    // Reading removes the messages, so a second call gives just the reports sent since the first.
    // The test of the closed channel counts its reports block by block this way.
    while (auto command = commands->try_recv()) {
      // Another kind of command in the channel would make std::get throw and so fail the test.
      const auto& error = std::get<CaptureError>(*command);
      out.push_back(error.message + "@" + std::to_string(error.generation));
    }
    return out;
  }

  CommandSender commands;
  std::shared_ptr<std::atomic<bool>> dropout = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const CaptureErrorReporter> reporter;
  std::optional<FrameReceiver> frames;
  std::optional<CaptureState> state;
};

// The caller's state carries the stream position from call to call, while the output starts empty
// each time.
std::vector<int16_t> resampled(ResamplerState& state, const std::vector<float>& block) {
  std::vector<int16_t> out;
  resample_to_16k(state, block, out);
  return out;
}

// The wanted counts follow from whole frames: 960 stereo samples are 480 frames, and 480 * 16000 /
// 48000 gives 160. Seven samples are 3 whole frames and give 1 sample; the odd seventh is not
// counted as consumed. Zero channels or a zero rate must give nothing and consume nothing instead
// of dividing by zero.
TEST(CaptureResampling, BlocksGiveTheSamplesTheirRateAndChannelsCallFor) {
  struct Row {
    const char* name;
    uint64_t channels;
    uint32_t rate;
    size_t block_samples;
    size_t want_out;
    uint64_t want_consumed;
  } rows[] = {
      {"480 stereo frames at 48 kHz", 2, 48000, 960, 160, 480},
      {"a partial last frame is ignored", 2, 48000, 7, 1, 3},
      {"16 kHz mono passes one to one", 1, 16000, 320, 320, 320},
      {"8 kHz repeats every frame", 1, 8000, 10, 20, 10},
      {"no channels", 0, 48000, 960, 0, 0},
      {"no rate", 2, 0, 960, 0, 0},
  };
  for (const auto& row : rows) {
    // Both running counts start at zero, the beginning of a stream, so the totals checked below
    // belong to this one block.
    ResamplerState state{row.channels, 0, 0, row.rate};
    auto out = resampled(state, std::vector<float>(row.block_samples, 0.25f));
    EXPECT_EQ(out.size(), row.want_out) << row.name;
    EXPECT_EQ(state.frames_consumed, row.want_consumed) << row.name;
    EXPECT_EQ(state.samples_produced, row.want_out) << row.name;
  }
}

// Picking counts from the start of the stream: any cut into blocks gives
// the same samples as one block, 16,000 for every 44,100 frames.
TEST(CaptureResampling, At44100HzBlockBoundariesMakeNoJump) {
  // Neighbouring frames of the ramp lie about 0.74 of a 16-bit step apart (32767 / 44100), so a
  // pick that is two frames off always changes the converted sample.
  std::vector<float> ramp(44100);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 44100.0f;
  ResamplerState whole{1, 0, 0, 44100};
  auto at_once = resampled(whole, ramp);
  ASSERT_EQ(at_once.size(), 16000u);
  // Blocks of 441 frames give exactly 160 samples, while the other sizes end between two picks,
  // such as 17 frames for about 6.17 samples. That fraction has to survive from one block to the
  // next.
  for (size_t block : {441u, 17u, 1000u, 4097u}) {
    ResamplerState state{1, 0, 0, 44100};
    std::vector<int16_t> pieces;
    for (size_t at = 0; at < ramp.size(); at += block) {
      // The last block may be short: cut by 17, frames 44098 and 44099 remain. They give no
      // sample, because the last pick, sample 15999, is frame 44097.
      size_t end = std::min(ramp.size(), at + block);
      resample_to_16k(state, std::span<const float>(ramp).subspan(at, end - at), pieces);
    }
    EXPECT_EQ(pieces, at_once) << "blocks of " << block;
  }
  // Output sample m takes frame floor(m * 2.75625).
  EXPECT_EQ(at_once[1000], static_cast<int16_t>(std::lround(2756.0 / 44100.0 * 32767.0)));
}

TEST(CaptureResampling, MeansAreClampedAndRoundedHalfAwayFromZero) {
  struct Row {
    float left, right;
    int16_t want;
  } rows[] = {
      {-1.0f, -1.0f, -32767}, {1.0f, 1.0f, 32767},    {1.5f, 3.0f, 32767}, {-2.0f, -1.0f, -32767},
      {0.5f, 0.5f, 16384},    {-0.5f, -0.5f, -16384}, {1.0f, -1.0f, 0},    {0.25f, 0.75f, 16384},
  };
  for (const auto& row : rows) {
    // At 16 kHz one stereo frame gives one sample, so the two values of a row decide the single
    // output.
    ResamplerState state{2, 0, 0, 16000};
    auto out = resampled(state, {row.left, row.right});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], row.want) << row.left << " " << row.right;
  }
}

// Mono at 16 kHz, so that each converted sample shows in the frame.
TEST(CaptureCallback, SampleTypesConvertBeforeResampling) {
  struct Row {
    const char* name;
    // Each row wraps its own call because the sample type of the vector decides which conversion
    // runs. Signed values are divided by 32768; unsigned ones have their middle, 32768, taken off
    // first.
    std::function<void(CaptureState&)> feed;
    int16_t want;
  } rows[] = {
      {"I16 -32768 is -1.0",
       [](CaptureState& s) { capture_callback(s, std::vector<int16_t>(320, -32768)); }, -32767},
      {"I16 16384 is 0.5",
       [](CaptureState& s) { capture_callback(s, std::vector<int16_t>(320, 16384)); }, 16384},
      {"U16 0 is -1.0", [](CaptureState& s) { capture_callback(s, std::vector<uint16_t>(320, 0)); },
       -32767},
      {"U16 32768 is 0.0",
       [](CaptureState& s) { capture_callback(s, std::vector<uint16_t>(320, 32768)); }, 0},
      {"F32 as it is",
       [](CaptureState& s) { capture_callback(s, std::vector<float>(320, -0.25f)); }, -8192},
  };
  for (const auto& row : rows) {
    Rig rig(1, 16000);
    row.feed(*rig.state);
    auto frames = rig.take_frames();
    // The 320 samples fill exactly one frame. Checking its first and last sample shows that the
    // conversion covered the whole block.
    ASSERT_EQ(frames.size(), 1u) << row.name;
    EXPECT_EQ(frames[0].samples.front(), row.want) << row.name;
    EXPECT_EQ(frames[0].samples.back(), row.want) << row.name;
  }
}

// Each block of 480 stereo frames gives 160 samples. Three make 480: one frame of 320 goes out and
// 160 stay in pending for the next callback.
TEST(CaptureFraming, ThreeTenMillisecondBlocksMakeOneFrameAndLeaveHalfOfOne) {
  Rig rig(2, 48000);
  for (int i = 0; i < 3; ++i) capture_callback(*rig.state, std::vector<float>(960, 0.1f));
  auto frames = rig.take_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(frames[0].after_gap);
  EXPECT_EQ(rig.state->pending.size(), 160u);
  EXPECT_TRUE(rig.reports().empty());
  EXPECT_FALSE(rig.dropout->load());
}

TEST(CaptureFraming, AFullChannelDropsAndMarksOnlyTheNextFrameThatGetsThrough) {
  Rig rig(1, 16000, 2);
  auto push = [&](int16_t value) {
    return push_capture_frames(*rig.state, std::vector<int16_t>(kFrameSamples, value));
  };
  // Values 1 and 2 fill the two places, 3 and 4 are dropped. A full channel still answers true, so
  // a slow consumer does not count as a failed stream.
  for (int16_t v : {1, 2, 3, 4}) ASSERT_TRUE(push(v));
  EXPECT_TRUE(rig.dropout->load());
  auto first = rig.take_frames();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].samples[0], 1);
  EXPECT_EQ(first[1].samples[0], 2);
  // This frame was queued before the loss, so it carries no mark even though the drop happened
  // before it was read.
  EXPECT_FALSE(first[1].after_gap);
  ASSERT_TRUE(push(5));
  ASSERT_TRUE(push(6));
  auto next = rig.take_frames();
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].samples[0], 5);
  // One mark stands for both lost frames, 3 and 4, and is used up by the first frame that gets
  // through.
  EXPECT_TRUE(next[0].after_gap);
  EXPECT_FALSE(next[1].after_gap);
  EXPECT_TRUE(rig.reports().empty());
}

TEST(CaptureFraming, AClosedChannelIsReportedForEveryBlockThatCompletesAFrame) {
  Rig rig(2, 48000);
  rig.frames.reset();
  std::vector<float> block(960, 0.1f);  // 160 samples each
  std::vector<size_t> reports_after_block;
  for (int i = 0; i < 5; ++i) {
    capture_callback(*rig.state, block);
    reports_after_block.push_back(rig.reports().size());
  }
  // Two blocks complete a frame, so the second and fourth are reported. The samples of the
  // undeliverable frame leave pending all the same; if they stayed, the third block would report
  // as well.
  EXPECT_EQ(reports_after_block, (std::vector<size_t>{0, 1, 0, 1, 0}));
  capture_callback(*rig.state, block);
  EXPECT_EQ(rig.reports(), (std::vector<std::string>{"Mikrofon-Verarbeitung wurde beendet.@7"}));
}

TEST(CaptureErrors, UnderrunsPrintOneNoticePerStreamOtherErrorsAreReported) {
  using platform::audio::StreamErrorKind;
  Rig rig(2, 48000);
  const std::string notice = "Velka: kurzer Mikrofon-Pufferaussetzer; Aufnahme läuft weiter.\n";
  // The false says that this stream has not printed its notice yet. The flag lives in the
  // per-stream state, so the second underrun below stays silent.
  CaptureErrorState first{rig.reporter, false};
  ::testing::internal::CaptureStderr();
  on_capture_stream_error(first, {StreamErrorKind::kBufferUnderrun, "overflow"});
  on_capture_stream_error(first, {StreamErrorKind::kBufferUnderrun, "overflow"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), notice);
  EXPECT_TRUE(rig.reports().empty());

  // A reopened stream gets a fresh state on the same reporter, so its first underrun prints again.
  // The other error goes to the command channel and adds nothing to stderr.
  CaptureErrorState reopened{rig.reporter, false};
  ::testing::internal::CaptureStderr();
  on_capture_stream_error(reopened, {StreamErrorKind::kBufferUnderrun, "overflow"});
  on_capture_stream_error(reopened, {StreamErrorKind::kOther, "gone"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), notice);
  EXPECT_EQ(rig.reports(), (std::vector<std::string>{"Mikrofonfehler: gone@7"}));
}

TEST(CaptureErrors, AReportToAnEndedWakeThreadIsDropped) {
  // Destroying the receiver closes the channel. The report that follows must return normally and
  // leave nothing queued.
  auto commands = std::make_shared<CommandChannel>();
  { CommandReceiver gone(commands); }
  report_capture_error({commands, 3}, "Mikrofonfehler: x");
  EXPECT_FALSE(commands->try_recv());
}

TEST(CommandChannel, AWaitingReceiverTakesRequestsInTheOrderSent) {
  auto commands = std::make_shared<CommandChannel>();
  std::vector<size_t> kinds;
  // The receiver lives inside the thread, so it closes the channel when the thread ends. The
  // requests may arrive before or after recv starts waiting; the result is the same.
  std::thread waiting([&] {
    CommandReceiver receiver(commands);
    kinds.push_back(receiver.recv().index());
    kinds.push_back(receiver.recv().index());
  });
  ASSERT_TRUE(commands->send(StopCapture{}));
  ASSERT_TRUE(commands->send(Shutdown{}));
  // The join must come before kinds is read, since the other thread writes it, and before the last
  // send, which expects the receiver to be gone.
  waiting.join();
  EXPECT_EQ(kinds, (std::vector<size_t>{WakeCommand(StopCapture{}).index(),
                                        WakeCommand(Shutdown{}).index()}));
  EXPECT_FALSE(commands->send(Shutdown{}));
}

TEST(FrameChannel, TheReceiverTakesWhatWasSentThenSeesTheSenderGone) {
  auto [sender, receiver] = frame_channel(4);
  CaptureFrame frame;
  EXPECT_EQ(receiver.recv_for(milliseconds(1), frame), FrameReceiver::Received::kTimeout);
  {
    // The sender moves into this block and dies at its end, which closes the channel with one
    // frame still queued. The moved-from sender outside does not keep it open.
    FrameSender leaving = std::move(sender);
    frame.samples[0] = 42;
    EXPECT_EQ(leaving.try_send(frame), FrameSender::Sent::kSent);
  }
  CaptureFrame got;
  EXPECT_EQ(receiver.recv_for(milliseconds(1), got), FrameReceiver::Received::kFrame);
  EXPECT_EQ(got.samples[0], 42);
  // Closing is reported after the queued frame has been taken, and the answer stays the same on
  // later calls.
  EXPECT_EQ(receiver.recv_for(milliseconds(1), got), FrameReceiver::Received::kClosed);
  EXPECT_EQ(receiver.recv_for(milliseconds(1), got), FrameReceiver::Received::kClosed);
}

TEST(FrameChannel, ASenderLearnsTheReceiverIsGone) {
  auto [sender, receiver] = frame_channel(4);
  { FrameReceiver leaving = std::move(receiver); }
  EXPECT_EQ(sender.try_send(CaptureFrame{}), FrameSender::Sent::kClosed);
}

// Reads a little-endian number. The highest byte is widened to unsigned before its shift, because
// shifting 128 or more by 24 would not fit a signed int.
uint32_t u32_at(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
         static_cast<uint32_t>(bytes[at + 3]) << 24;
}

TEST(CaptureWav, HeaderSizesFollowTheSampleCount) {
  auto empty = wav_from_samples({});
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(std::string(empty.begin(), empty.begin() + 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes: 44 - 8 = 36 for an empty capture. Three samples
  // add 6 bytes, which gives 42 below.
  EXPECT_EQ(u32_at(empty, 4), 36u);
  EXPECT_EQ(std::string(empty.begin() + 8, empty.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32_at(empty, 16), 16u);
  // Two 16-bit fields are read as one number here, the earlier field in the low half.
  EXPECT_EQ(u32_at(empty, 20), 1u | 1u << 16);  // PCM, one channel
  EXPECT_EQ(u32_at(empty, 24), 16000u);
  EXPECT_EQ(u32_at(empty, 28), 32000u);
  EXPECT_EQ(u32_at(empty, 32), 2u | 16u << 16);  // block alignment, bits
  EXPECT_EQ(std::string(empty.begin() + 36, empty.begin() + 40), "data");
  EXPECT_EQ(u32_at(empty, 40), 0u);

  std::vector<int16_t> samples = {1, -1, -32768};
  auto three = wav_from_samples(samples);
  ASSERT_EQ(three.size(), 50u);
  EXPECT_EQ(u32_at(three, 4), 42u);
  EXPECT_EQ(u32_at(three, 40), 6u);
  // The samples are little-endian two's complement, so -32768 (0x8000) is stored as 00 80.
  EXPECT_EQ(std::vector<uint8_t>(three.begin() + 44, three.end()),
            (std::vector<uint8_t>{0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80}));
}

TEST(WakePhases, EventsMoveOnlyThePhasesTheyApplyTo) {
  using P = WakePhase::Kind;
  using E = WakePhaseEvent::Kind;
  // Captures carry id 4 here. Events about a capture must name that id to take effect; one with 3,
  // 5 or 9 is stale and leaves the phase as it was. Arming clears an error but does not disturb a
  // running capture, and a failure drops the id and keeps its text.
  const WakePhase off{}, armed{P::kArmed, 0, ""}, capturing{P::kCapturing, 4, ""},
      transcribing{P::kTranscribing, 4, ""}, error{P::kError, 0, "weg"};
  struct Row {
    WakePhase from;
    WakePhaseEvent event;
    WakePhase want;
  } rows[] = {
      {off, {E::kArm, 0, ""}, armed},
      {error, {E::kArm, 0, ""}, armed},
      {armed, {E::kArm, 0, ""}, armed},
      {capturing, {E::kArm, 0, ""}, capturing},
      {transcribing, {E::kDisarm, 0, ""}, off},
      {error, {E::kDisarm, 0, ""}, off},
      {armed, {E::kCaptureStarted, 4, ""}, capturing},
      {off, {E::kCaptureStarted, 4, ""}, off},
      {capturing, {E::kCaptureEnded, 4, ""}, transcribing},
      {capturing, {E::kCaptureEnded, 5, ""}, capturing},
      {capturing, {E::kCaptureDiscarded, 4, ""}, armed},
      {capturing, {E::kCaptureDiscarded, 3, ""}, capturing},
      {transcribing, {E::kTranscriptionDone, 4, ""}, armed},
      {transcribing, {E::kTranscriptionDone, 9, ""}, transcribing},
      {armed, {E::kTranscriptionDone, 4, ""}, armed},
      {capturing,
       {E::kFailed, 0, "Mikrofon wurde getrennt."},
       {P::kError, 0, "Mikrofon wurde getrennt."}},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(next_wake_phase(rows[i].from, rows[i].event), rows[i].want) << "row " << i;
  }
}

TEST(WakePhases, StatusRecordsAndCaptureIds) {
  using P = WakePhase::Kind;
  struct Row {
    WakePhase phase;
    bool enabled;
    const char* want;
  } rows[] = {
      {{}, false, "off//"},
      {{P::kArmed, 0, ""}, true, "armed//"},
      {{P::kCapturing, 8, ""}, true, "capturing/8/"},
      {{P::kTranscribing, 9, ""}, false, "transcribing/9/"},
      {{P::kError, 0, "Kein Mikrofon gefunden."}, true, "error//Kein Mikrofon gefunden."},
  };
  for (const auto& row : rows) {
    auto s = wake_status_record(row.phase, row.enabled);
    EXPECT_EQ(s.enabled, row.enabled);
    // Absent values become empty text, so "armed//" also shows that no capture id is given; an id
    // of 0 would read "armed/0/".
    EXPECT_EQ(s.phase + "/" + (s.capture_id ? std::to_string(*s.capture_id) : "") + "/" +
                  s.error.value_or(""),
              row.want);
  }
  EXPECT_EQ(next_capture_id(0), 1u);
  EXPECT_EQ(next_capture_id(41), 42u);
  // The largest id is followed by 1, not 0, because 0 is what phases without a capture carry.
  EXPECT_EQ(next_capture_id(std::numeric_limits<uint64_t>::max()), 1u);
}

}  // namespace
}  // namespace velka::voice
