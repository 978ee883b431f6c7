// The artifact window registry: the toolbar's window number, finding a
// window, the entry look-ups and the arrival-order gate.
#include "artifacts/artifact_windows.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velka::artifacts {
namespace {

// The texts are written out here, so a changed wording in the program fails these tests.
constexpr const char* kGone = "Das Artifact-Fenster ist nicht mehr offen.";
constexpr const char* kNotToolbar = "Nur aus der Werkzeugleiste eines Artifact-Fensters.";

// Puts an entry straight into the map, without a shell window or a served page, so the look-ups
// can be tested alone. The pin and the outside link keep their defaults, which the tests below
// rely on. A number already in use is overwritten.
void add_window(ArtifactWindows& windows, uint32_t number, std::string project, std::string id) {
  auto entry = std::make_shared<ArtifactWindowEntry>();
  entry->project = std::move(project);
  entry->artifact_id = std::move(id);
  entry->title = "Plan";
  entry->page_url = "http://127.0.0.1:4711/t/";
  entry->version = 3;
  entry->kind = records::ArtifactKind::kSvg;
  (**windows.windows.lock())[number] = std::move(entry);
}

// The exception leaves the block while the guard is held, and unwinding through the guard is what
// marks the lock as poisoned. The entries stay in the map, so later failures come from the poison
// and not from missing data.
void poison(ArtifactWindows& windows) {
  try {
    auto guard = windows.windows.lock_ignoring_poison();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(windows.windows.is_poisoned());
}

TEST(ArtifactWindowNumber, OnlyTheToolbarLabelGivesItsNumber) {
  EXPECT_EQ(artifact_window_number("artifact-bar-12"), 12u);
  EXPECT_EQ(artifact_window_number("artifact-bar-0"), 0u);
  // The number must be written as the program writes it: 012 has a leading zero, an empty number
  // is none, and 4294967296 is one more than a uint32_t can hold. Labels of the window and the
  // page are refused even with a valid number.
  for (const char* label : {"artifact-12", "artifact-view-12", "artifact-bar-012", "main",
                            "artifact-bar-", "artifact-bar-4294967296"}) {
    auto number = artifact_window_number(label);
    ASSERT_FALSE(number) << label;
    EXPECT_EQ(number.error(), kNotToolbar) << label;
  }
}

TEST(FindArtifactWindow, ComparesBytesAndFindsTheLowestNumber) {
  ArtifactWindows windows;
  // The higher number is added first, so a search by order of insertion would give 9 instead of 4.
  // The other two entries differ only in upper and lower case.
  add_window(windows, 9, "Velka", "a1");
  add_window(windows, 4, "Velka", "a1");
  add_window(windows, 2, "velka", "a1");
  add_window(windows, 1, "Velka", "A1");
  EXPECT_EQ(find_artifact_window(windows, "Velka", "a1"), 4u);
  EXPECT_EQ(find_artifact_window(windows, "velka", "a1"), 2u);
  EXPECT_EQ(find_artifact_window(windows, "Velka ", "a1"), std::nullopt);
  EXPECT_EQ(find_artifact_window(windows, "Velka", "a2"), std::nullopt);
  poison(windows);
  // This search has no way to report an error, so a poisoned map looks the same as no window
  // found.
  EXPECT_EQ(find_artifact_window(windows, "Velka", "a1"), std::nullopt);
}

TEST(WindowEntryLookups, CopyAndWriteTheEntry) {
  ArtifactWindows windows;
  add_window(windows, 7, "P", "x");
  auto info = window_entry_info(windows, 7);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->title, "Plan");
  EXPECT_EQ(info->version, 3u);
  EXPECT_FALSE(info->pinned);
  EXPECT_EQ(info->kind, records::ArtifactKind::kSvg);
  auto artifact = window_entry_artifact(windows, 7);
  ASSERT_TRUE(artifact);
  EXPECT_EQ(artifact->project, "P");
  EXPECT_EQ(artifact->artifact_id, "x");
  auto links = window_entry_links(windows, 7);
  ASSERT_TRUE(links);
  EXPECT_EQ(links->page_url, "http://127.0.0.1:4711/t/");
  EXPECT_EQ(links->outside_link, std::nullopt);
  EXPECT_EQ(window_entry_version(windows, 7), 3u);
  ASSERT_TRUE(set_window_entry_pinned(windows, 7, true));
  // The info is read again because the one fetched above is a copy and still holds the old pin.
  EXPECT_TRUE(window_entry_info(windows, 7)->pinned);
}

TEST(WindowReplies, InfoKeepsItsKeyOrderAndTheListIsAnArrayOfStates) {
  struct Row {
    WindowEntryInfo info;
    const char* text;
  };
  // The second row covers escaped quotes, umlauts that stay unescaped, and 4294967295, the largest
  // uint32_t, which must not turn negative or into a fraction.
  const Row rows[] = {
      {{"Plan", 3, false, records::ArtifactKind::kMarkdown},
       R"({"title":"Plan","kind":"markdown","version":3,"pinned":false})"},
      {{"\"Grüße\"", 4294967295u, true, records::ArtifactKind::kMermaid},
       R"({"title":"\"Grüße\"","kind":"mermaid","version":4294967295,"pinned":true})"},
  };
  for (const auto& row : rows) EXPECT_EQ(artifact_window_info_to_value(row.info), row.text);
  EXPECT_EQ(to_json_artifact_windows({}), "[]");
  // A state without geometry keeps the key with null, so a reader finds the same keys in each
  // element.
  EXPECT_EQ(to_json_artifact_windows({{"/p", "a", 2, records::Geometry{1, 2, 720, 560, true}},
                                      {"/p", "b", 1, std::nullopt}}),
            R"([{"project":"/p","id":"a","version":2,)"
            R"("geometry":{"x":1.0,"y":2.0,"width":720.0,"height":560.0,"pinned":true}},)"
            R"({"project":"/p","id":"b","version":1,"geometry":null}])");
}

// Every look-up, run against a number.
std::vector<std::function<Result<void>(ArtifactWindows&, uint32_t)>> all_lookups() {
  // The look-ups return different types; dropping the value and keeping the error lets them share
  // one list. The lambdas capture this helper by copy, as they outlive the function.
  auto drop = [](auto result) -> Result<void> {
    if (!result) return fail(result.error());
    return {};
  };
  return {
      [=](ArtifactWindows& w, uint32_t n) { return drop(window_entry_info(w, n)); },
      [=](ArtifactWindows& w, uint32_t n) { return drop(window_entry_artifact(w, n)); },
      [=](ArtifactWindows& w, uint32_t n) { return drop(window_entry_links(w, n)); },
      [=](ArtifactWindows& w, uint32_t n) { return drop(window_entry_version(w, n)); },
      [](ArtifactWindows& w, uint32_t n) { return set_window_entry_pinned(w, n, true); },
  };
}

TEST(WindowEntryLookups, MissingEntryAndPoisonedMapAreTold) {
  ArtifactWindows windows;
  add_window(windows, 1, "P", "x");
  // The map is intact here and number 2 was not added, so the error can only mean a missing entry.
  for (const auto& lookup : all_lookups()) {
    auto missing = lookup(windows, 2);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), kGone);
  }
  poison(windows);
  for (const auto& lookup : all_lookups()) {
    // Window 1 does exist, so the failure comes from the poisoned lock, and it must not be
    // reported as a closed window.
    auto poisoned = lookup(windows, 1);
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error(), "poisoned lock: another task failed inside");
  }
}

TEST(ArtifactWindowsGate, HoldersEnterInArrivalOrder) {
  ArtifactWindows windows;
  // Held through a pointer so that the test can release the gate at a chosen moment, after the
  // waiters have queued up.
  auto first = std::make_unique<FifoGate::Guard>(windows.gate.lock());
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  // The count includes the holder, hence i + 2: it is 2 once waiter 0 has queued and 6 after
  // waiter 4. Without this wait the threads could queue in a different order than they were
  // started, and the expected order would be chance.
  for (int i = 0; i < 5; ++i) {
    // Each waiter has taken its place before the next one starts.
    waiters.emplace_back([&, i] {
      auto guard = windows.gate.lock();
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
    while (windows.gate.queued() != static_cast<uint64_t>(i + 2)) std::this_thread::yield();
  }
  first.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(windows.gate.queued(), 0u);
}

TEST(ArtifactWindowsGate, AHolderThatThrowsReleasesIt) {
  ArtifactWindows windows;
  EXPECT_THROW(
      {
        auto guard = windows.gate.lock();
        throw std::runtime_error("failed while holding");
      },
      std::runtime_error);
  // Unwinding destroyed the guard, so the holder's place is given back as on a normal exit.
  EXPECT_EQ(windows.gate.queued(), 0u);
  // A second thread takes the gate to show that it is really free; if it were still held, the join
  // would hang.
  std::thread other([&] { auto guard = windows.gate.lock(); });
  other.join();
  EXPECT_EQ(windows.gate.queued(), 0u);
}

}  // namespace
}  // namespace velka::artifacts
