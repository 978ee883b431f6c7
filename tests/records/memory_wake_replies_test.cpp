// Memory entries and the wake word's status and events, as the UI gets them.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "json/write.hpp"
#include "records/memory_wake_replies.hpp"

namespace velka::records {
namespace {

// Fixes the exact JSON the UI receives for memory entries and for the wake word's status and
// events. `personal` supplies one complete entry that the single and the list test share, while
// the wake tests build their records in place. Throughout, an optional member without a value is
// written as `null` and its key stays.
MemoryEntry personal() {
  return {7,        "personal", std::nullopt, "Mag grünen Tee", "Nutzer in Velka",
          "active", 1718000000, 1718000450};
}

TEST(MemoryEntry, Writer) {
  // Keys here are snake_case, unlike `captureId` in the wake replies. Umlauts go out as plain
  // UTF-8, not as escapes.
  EXPECT_EQ(json::to_text(personal()),
            R"({"id":7,"scope":"personal","project":null,"text":"Mag grünen Tee",)"
            R"("source":"Nutzer in Velka","status":"active","created_at":1718000000,)"
            R"("updated_at":1718000450})");
  // The times go out exactly as given, whatever their range.
  MemoryEntry project{std::numeric_limits<int64_t>::max(), "project", "C:/Projekte/Velka",
                      "Zeile 1\nSagt \"bitte\"\u0001",     "codex",   "active",
                      std::numeric_limits<int64_t>::min(), -1};
  EXPECT_EQ(json::to_text(project),
            R"({"id":9223372036854775807,"scope":"project","project":"C:/Projekte/Velka",)"
            R"("text":"Zeile 1\nSagt \"bitte\"\u0001","source":"codex","status":"active",)"
            R"("created_at":-9223372036854775808,"updated_at":-1})");
}

TEST(MemoryEntry, ListWriter) {
  EXPECT_EQ(json::to_text(std::vector<MemoryEntry>{}), "[]");
  MemoryEntry second = personal();
  second.id = 8;
  second.text = "b";
  // Composing the expected list from single-entry texts limits this test to brackets, commas and
  // order.
  const std::string one = json::to_text(personal());
  EXPECT_EQ(json::to_text(std::vector<MemoryEntry>{personal(), second}),
            "[" + one + "," + json::to_text(second) + "]");
}

// Capture number 0 is a real number and is written as `0`, apart from no capture, which is `null`.
// The largest unsigned value must not turn negative or be rounded.
TEST(WakeReplies, Status) {
  struct Row {
    WakeStatus status;
    const char* written;
  } rows[] = {
      {{true, "armed", std::nullopt, std::nullopt},
       R"({"enabled":true,"phase":"armed","captureId":null,"error":null})"},
      {{false, "off", std::nullopt, std::nullopt},
       R"({"enabled":false,"phase":"off","captureId":null,"error":null})"},
      {{true, "capturing", 0, std::nullopt},
       R"({"enabled":true,"phase":"capturing","captureId":0,"error":null})"},
      {{true, "transcribing", UINT64_MAX, std::nullopt},
       R"({"enabled":true,"phase":"transcribing","captureId":18446744073709551615,"error":null})"},
      {{true, "error", std::nullopt, "Mikrofon nicht verfügbar: \"hw:1\""},
       R"({"enabled":true,"phase":"error","captureId":null,"error":"Mikrofon nicht verfügbar: \"hw:1\""})"},
  };
  for (const Row& row : rows) EXPECT_EQ(json::to_text(row.status), row.written);
}

// An event has its own `captureId` beside the one inside its status, and the two may differ, so
// neither can be derived from the other.
TEST(WakeReplies, EventCarriesTheFullStatus) {
  const WakeStatus armed{true, "armed", std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_text(WakeEvent{"status", armed, std::nullopt, std::nullopt}),
            R"({"kind":"status","status":{"enabled":true,"phase":"armed","captureId":null,)"
            R"("error":null},"captureId":null,"text":null})");
  const WakeStatus transcribing{true, "transcribing", 3, std::nullopt};
  EXPECT_EQ(json::to_text(WakeEvent{"delta", transcribing, 3, "Wie wird\n"}),
            R"({"kind":"delta","status":{"enabled":true,"phase":"transcribing","captureId":3,)"
            R"("error":null},"captureId":3,"text":"Wie wird\n"})");
  // The status is already back to "armed" with no capture, yet the event still names capture 3. An
  // empty transcript stays `""`, distinct from the `null` of an event without text.
  EXPECT_EQ(json::to_text(WakeEvent{"transcript", armed, 3, ""}),
            R"({"kind":"transcript","status":{"enabled":true,"phase":"armed","captureId":null,)"
            R"("error":null},"captureId":3,"text":""})");
}

}  // namespace
}  // namespace velka::records
