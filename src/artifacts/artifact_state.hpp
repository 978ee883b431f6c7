#pragma once
// State objects of the artifact subsystem that exist from the program's start:
// the browser view and its locked origin, the artifact server slot and the
// open artifact windows.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/poison_mutex.hpp"

namespace velka::artifacts {

class ArtifactServerHandle;
struct ArtifactWindowEntry;

struct WebView {
  // The label of the browser view inside the main window, once it exists.
  std::shared_ptr<PoisonMutex<std::optional<std::string>>> view =
      std::make_shared<PoisonMutex<std::optional<std::string>>>();
  // The origin the browser view is locked to.
  std::shared_ptr<PoisonMutex<std::optional<std::string>>> locked_origin =
      std::make_shared<PoisonMutex<std::optional<std::string>>>();
};

struct ArtifactServer {
  PoisonMutex<std::shared_ptr<ArtifactServerHandle>> slot;
};

struct ArtifactWindows {
  PoisonMutex<std::map<uint32_t, std::shared_ptr<ArtifactWindowEntry>>> windows;
  // Serialises opening, updating and reloading.
  std::mutex open_lock;
  std::atomic<uint32_t> counter{0};
  std::atomic<bool> closing{false};
};

}  // namespace velka::artifacts
