#include "agents/initialization.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "common/blocking.hpp"
#include "common/not_yet.hpp"
#include "json/value.hpp"
#include "platform/unicode.hpp"

namespace velka::agents {

namespace {

std::atomic<bool> initialization_running{false};

// Clears the running flag when the run is over, however it ends.
struct RunningFlag {
  RunningFlag() = default;
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;
  ~RunningFlag() { initialization_running.store(false); }
};

}  // namespace

std::string check_output_reader(platform::UniqueFd stream) {
  std::string bytes;
  char buffer[8192];
  while (bytes.size() < kCheckOutputCap) {
    const std::size_t want = std::min(sizeof buffer, kCheckOutputCap - bytes.size());
    const ssize_t n = ::read(stream.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  stream.reset();
  const std::string text = platform::utf8_lossy(bytes);
  return std::string(platform::trim_white_space(text));
}

std::vector<records::CheckItem> initialization_checklist(shell::App& app) {
  std::vector<records::CheckItem> items;
  for (std::string_view name : kCheckNames) {
    (void)app.emit(kInitializationEvent, json::Value(std::string(name)));
    items.push_back({std::string(name), false, std::string(kNotYetText)});
  }
  return items;
}

Result<std::vector<records::CheckItem>> agent_initialize(shell::App& app,
                                                         const Checklist& checklist) {
  if (initialization_running.exchange(true)) return fail("Die Initialisierung läuft bereits.");
  RunningFlag running;
  return run_blocking([&] { return checklist(app); });
}

}  // namespace velka::agents
