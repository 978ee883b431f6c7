#pragma once
// The requests to the wake thread and their channel: unbounded, many senders,
// one receiver. A request with a reply carries a one-shot reply channel that
// the thread answers exactly once; a request dropped unanswered breaks it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "common/result.hpp"
#include "records/memory_wake_replies.hpp"
#include "records/speech_replies.hpp"

namespace velka::voice {

using StatusReply = std::promise<Result<records::WakeStatus>>;
using CalibrationReply = std::promise<Result<records::CalibrationStatus>>;

struct SetEnabled {
  bool enabled = false;
  StatusReply reply;
};
struct SetPaused {
  bool paused = false;
  StatusReply reply;
};
struct CaptureOnce {
  StatusReply reply;
};
struct StopCapture {};
struct CaptureError {
  std::string message;
  uint64_t generation = 0;  // of the reporting microphone stream
};
// The end of a capture's transcription: the trimmed transcript or the
// message of what failed.
struct TranscriptionFinished {
  Result<std::string> result;
  uint64_t capture_id = 0;
};
struct CalibrationStart {
  CalibrationReply reply;
};
struct CalibrationFinish {
  bool save = false;
  CalibrationReply reply;
};
struct Shutdown {};

using WakeCommand =
    std::variant<SetEnabled, SetPaused, CaptureOnce, StopCapture, CaptureError,
                 TranscriptionFinished, CalibrationStart, CalibrationFinish, Shutdown>;

class CommandChannel {
 public:
  // False once the receiving end is gone.
  bool send(WakeCommand command);
  std::optional<WakeCommand> try_recv();
  std::optional<WakeCommand> recv_for(std::chrono::milliseconds wait);
  // The receiving end goes: later sends fail, and the requests still queued
  // are dropped with their reply channels.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<WakeCommand> queue_;
  bool closed_ = false;
};

using CommandSender = std::shared_ptr<CommandChannel>;

// The receiving end; closes the channel when it is dropped.
class CommandReceiver {
 public:
  explicit CommandReceiver(std::shared_ptr<CommandChannel> channel)
      : channel_(std::move(channel)) {}
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) = delete;
  ~CommandReceiver() {
    if (channel_) channel_->close();
  }
  std::optional<WakeCommand> try_recv() { return channel_->try_recv(); }
  std::optional<WakeCommand> recv_for(std::chrono::milliseconds wait) {
    return channel_->recv_for(wait);
  }

 private:
  std::shared_ptr<CommandChannel> channel_;
};

}  // namespace velka::voice
