#include "voice/wake/frame_channel.hpp"

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <vector>

namespace velka::voice {

class FrameRing {
 public:
  explicit FrameRing(size_t capacity) : slots_(capacity) { ::sem_init(&ready_, 0, 0); }
  ~FrameRing() { ::sem_destroy(&ready_); }
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  FrameSender::Sent push(const CaptureFrame& frame) {
    if (receiver_gone_.load()) return FrameSender::Sent::kClosed;
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) >= slots_.size()) {
      return FrameSender::Sent::kFull;
    }
    slots_[tail % slots_.size()] = frame;
    tail_.store(tail + 1, std::memory_order_release);
    // sem_post neither locks nor waits; it is safe even in a signal handler.
    ::sem_post(&ready_);
    return FrameSender::Sent::kSent;
  }

  void sender_gone() { ::sem_post(&ready_); }

  void receiver_gone() { receiver_gone_.store(true); }

  // Every post stands for one frame, or for the sender's leaving, which is
  // posted after its last frame: a post without a frame means closed.
  FrameReceiver::Received pop(std::chrono::milliseconds wait, CaptureFrame& frame) {
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    long long ns = deadline.tv_nsec + static_cast<long long>(wait.count()) * 1'000'000;
    deadline.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    while (::sem_clockwait(&ready_, CLOCK_MONOTONIC, &deadline) != 0) {
      if (errno != EINTR) return FrameReceiver::Received::kTimeout;
    }
    uint64_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) {
      ::sem_post(&ready_);  // closed stays closed for the next look
      return FrameReceiver::Received::kClosed;
    }
    frame = slots_[head % slots_.size()];
    head_.store(head + 1, std::memory_order_release);
    return FrameReceiver::Received::kFrame;
  }

 private:
  std::vector<CaptureFrame> slots_;
  std::atomic<uint64_t> head_{0};  // frames taken, written by the receiver
  std::atomic<uint64_t> tail_{0};  // frames sent, written by the sender
  std::atomic<bool> receiver_gone_{false};
  sem_t ready_;
};

FrameSender::~FrameSender() {
  if (ring_) ring_->sender_gone();
}

FrameSender::Sent FrameSender::try_send(const CaptureFrame& frame) {
  return ring_->push(frame);
}

FrameReceiver::~FrameReceiver() {
  if (ring_) ring_->receiver_gone();
}

FrameReceiver::Received FrameReceiver::recv_for(std::chrono::milliseconds wait,
                                                CaptureFrame& frame) {
  return ring_->pop(wait, frame);
}

std::pair<FrameSender, FrameReceiver> frame_channel(size_t capacity) {
  auto ring = std::make_shared<FrameRing>(capacity);
  return {FrameSender(ring), FrameReceiver(ring)};
}

}  // namespace velka::voice
