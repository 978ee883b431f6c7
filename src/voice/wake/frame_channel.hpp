#pragma once
// The frames channel from the audio library's capture thread to the wake
// thread: a ring of a fixed number of 20 ms frames with one sender and one
// receiver. A send never locks or waits (a full ring refuses the frame), and
// each side learns when the other end is gone.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

namespace velka::voice {

inline constexpr size_t kFrameSamples = 320;  // 20 ms at 16 kHz

struct CaptureFrame {
  std::array<int16_t, kFrameSamples> samples{};
  // One or more frames were dropped directly before this one.
  bool after_gap = false;
};

class FrameRing;

class FrameSender {
 public:
  enum class Sent { kSent, kFull, kClosed };
  explicit FrameSender(std::shared_ptr<FrameRing> ring) : ring_(std::move(ring)) {}
  FrameSender(FrameSender&&) noexcept = default;
  FrameSender& operator=(FrameSender&&) = delete;
  // Tells the receiver that no frame will come any more.
  ~FrameSender();
  Sent try_send(const CaptureFrame& frame);

 private:
  std::shared_ptr<FrameRing> ring_;
};

class FrameReceiver {
 public:
  enum class Received { kFrame, kTimeout, kClosed };
  explicit FrameReceiver(std::shared_ptr<FrameRing> ring) : ring_(std::move(ring)) {}
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&&) = delete;
  ~FrameReceiver();
  // Waits up to `wait` for a frame; kClosed once the sender is gone and
  // every frame it sent has been taken.
  Received recv_for(std::chrono::milliseconds wait, CaptureFrame& frame);

 private:
  std::shared_ptr<FrameRing> ring_;
};

std::pair<FrameSender, FrameReceiver> frame_channel(size_t capacity);

}  // namespace velka::voice
