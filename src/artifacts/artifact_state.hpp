#pragma once
// State objects of the artifact subsystem that exist from the program's start:
// the browser view and its locked origin, the artifact server slot and the
// open artifact windows.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/fifo_gate.hpp"
#include "common/poison_mutex.hpp"
#include "records/artifact_pages.hpp"

namespace velka::artifacts {

class ArtifactServerHandle;

// The origin of an artifact window's page (scheme, 127.0.0.1 and the server's
// port), shared with the navigation guard of the page's web view.
using PageOrigin = std::shared_ptr<PoisonMutex<std::string>>;

// One open artifact window.
struct ArtifactWindowEntry {
  std::string project;
  std::string artifact_id;
  std::string title;
  std::string page_token;
  std::string page_url;
  // The last address the page tried to leave for and was refused.
  std::optional<std::string> outside_link;
  PageOrigin page_origin = std::make_shared<PoisonMutex<std::string>>();
  uint32_t version = 0;
  bool pinned = false;
  records::ArtifactKind kind = records::ArtifactKind::kHtml;
};

// An origin shared between the browser view's state and its navigation
// guard; empty when not set.
using OriginField = std::shared_ptr<PoisonMutex<std::optional<std::string>>>;

struct WebView {
  // The label of the browser view inside the main window, once it exists.
  std::shared_ptr<PoisonMutex<std::optional<std::string>>> view =
      std::make_shared<PoisonMutex<std::optional<std::string>>>();
  // The origin the browser view is locked to.
  OriginField locked_origin = std::make_shared<PoisonMutex<std::optional<std::string>>>();
  // The origin pinned last; never cleared during the run, so that an
  // ordinary page in the view cannot reach the artifact server later.
  OriginField artifact_origin = std::make_shared<PoisonMutex<std::optional<std::string>>>();
};

struct ArtifactServer {
  PoisonMutex<std::shared_ptr<ArtifactServerHandle>> slot;
  // How long a request's head may take from its connection's start, and its
  // body from the head's end, before the connection answers 400; taken when
  // the server starts.
  std::chrono::milliseconds read_limit{5000};
};

struct ArtifactWindows {
  PoisonMutex<std::map<uint32_t, std::shared_ptr<ArtifactWindowEntry>>> windows;
  // Serialises opening, updating and reloading, in arrival order.
  FifoGate gate;
  std::atomic<uint32_t> counter{0};
  std::atomic<bool> closing{false};
};

}  // namespace velka::artifacts
