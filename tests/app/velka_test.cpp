/*
 * Checks how a theme name is parsed, how the start record follows from VELKA_THEME and
 * VELKA_CONTROLS, how applied changes show in the JSON snapshot, and how 32-bit floats are written
 * as JSON. Most cases are table rows run through one function. The environment test changes
 * variables of the whole process and unsets them at the end, so later tests start without them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "app/velka.hpp"

namespace velka::app {
namespace {

using records::VelkaTheme;

TEST(Velka, ThemeTextsParseLikeTheEnvironmentVariable) {
  struct Row {
    const char* text;
    std::optional<VelkaTheme> theme;
  } rows[] = {
      {" ORX ", VelkaTheme::kOrx},
      {"Velka", VelkaTheme::kVelka},
      {"opus", VelkaTheme::kOpus},
      {"\xc2\xa0orx\xc2\xa0", VelkaTheme::kOrx},  // U+00A0 is white space
      {"\xe3\x80\x80OPUS\n", VelkaTheme::kOpus},  // U+3000
      {"", std::nullopt},
      {"orxx", std::nullopt},
      {"velka!", std::nullopt},
      {"\xc3\x96rx", std::nullopt},  // non-ASCII letters are not folded
  };
  for (const auto& row : rows) {
    auto parsed = parse_velka_theme(row.text);
    EXPECT_EQ(parsed.has_value(), row.theme.has_value()) << row.text;
    if (parsed && row.theme) {
      EXPECT_EQ(*parsed, *row.theme) << row.text;
    }
  }
  // The message shows the text after trimming and lower-casing, not as it was given.
  EXPECT_EQ(parse_velka_theme(" Sonne ").error(), "unbekannter Look: sonne");
}

// A bad theme falls back to kVelka instead of failing. Controls are hidden by exactly "0"; " 0",
// "00" and an empty text leave them on.
TEST(Velka, EnvironmentGivesTheStartRecord) {
  struct Row {
    const char* theme;
    const char* controls;
    VelkaTheme want_theme;
    bool want_controls;
  } rows[] = {
      {" ORX ", "0", VelkaTheme::kOrx, false},    {nullptr, nullptr, VelkaTheme::kVelka, true},
      {"x", "", VelkaTheme::kVelka, true},        {"opus", "no", VelkaTheme::kOpus, true},
      {"opus", " 0", VelkaTheme::kOpus, true},    {"opus", "00", VelkaTheme::kOpus, true},
      {"\xff", "\xff", VelkaTheme::kVelka, true},  // not valid Unicode: unset
  };
  for (const auto& row : rows) {
    if (row.theme) {
      ::setenv("VELKA_THEME", row.theme, 1);
    } else {
      ::unsetenv("VELKA_THEME");
    }
    if (row.controls) {
      ::setenv("VELKA_CONTROLS", row.controls, 1);
    } else {
      ::unsetenv("VELKA_CONTROLS");
    }
    VelkaFields f = scene_options_from_env();
    EXPECT_EQ(f.theme, row.want_theme) << (row.theme ? row.theme : "(unset)");
    EXPECT_EQ(f.show_controls, row.want_controls) << (row.controls ? row.controls : "(unset)");
    EXPECT_EQ(f.state, records::VelkaState::kListening);
  }
  ::unsetenv("VELKA_THEME");
  ::unsetenv("VELKA_CONTROLS");
}

// Each apply changes one field, so show_controls keeps its false from the start.
TEST(Velka, SnapshotAndChanges) {
  Velka velka(VelkaFields{false, records::VelkaState::kListening, VelkaTheme::kOrx});
  EXPECT_EQ(velka_snapshot_json(velka),
            R"({"state":"listening","theme":"orx","show_controls":false})");
  velka.apply(records::VelkaState::kThinking);
  velka.apply(VelkaTheme::kOpus);
  EXPECT_EQ(velka_snapshot_json(velka),
            R"({"state":"thinking","theme":"opus","show_controls":false})");
}

// The shortest digits that read back as the same float: 0.123456789f needs just eight. JSON has no
// NaN or infinity, so both become null.
TEST(Velka, LevelsAreWrittenAsShortestFloatTexts) {
  struct Row {
    float value;
    const char* text;
  } rows[] = {
      {0.3f, "0.3"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {0.5f, "0.5"},
      {0.123456789f, "0.12345679"},
      {1e-7f, "1e-7"},
      {0.000001f, "0.000001"},
      {NAN, "null"},
      {INFINITY, "null"},
  };
  for (const auto& row : rows) EXPECT_EQ(f32_json_text(row.value), row.text) << row.text;
  // The demo's second frame, computed in 32-bit floats.
  float t = 1.0f / 30.0f;
  float level = (0.5f + 0.5f * std::sin(9.0f * t)) * (0.6f + 0.4f * std::sin(2.3f * t));
  EXPECT_NEAR(std::stof(f32_json_text(level)), 0.4085, 1e-4);
  // Exact equality is intended: the text must give back the very same float, here about 0.4085.
  EXPECT_EQ(std::stof(f32_json_text(level)), level);
}

}  // namespace
}  // namespace velka::app
