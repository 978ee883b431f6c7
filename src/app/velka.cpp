#include "app/velka.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "common/ascii.hpp"
#include "common/diag.hpp"
#include "json/write.hpp"
#include "platform/unicode.hpp"

namespace velka::app {

VelkaFields Velka::read() {
  return *fields_.lock_ignoring_poison();
}

void Velka::set_state(records::VelkaState state) {
  fields_.lock_ignoring_poison()->state = state;
}

void Velka::apply(const records::UiChange& change) {
  auto guard = fields_.lock_ignoring_poison();
  if (const auto* state = std::get_if<records::VelkaState>(&change)) {
    guard->state = *state;
  } else {
    guard->theme = std::get<records::VelkaTheme>(change);
  }
}

namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !platform::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

Result<records::VelkaTheme> parse_velka_theme(std::string_view text) {
  std::string t = ascii_lower(platform::trim_white_space(text));
  if (t == "velka") return records::VelkaTheme::kVelka;
  if (t == "opus") return records::VelkaTheme::kOpus;
  if (t == "orx") return records::VelkaTheme::kOrx;
  return fail("unbekannter Look: " + t);
}

VelkaFields scene_options_from_env() {
  VelkaFields f;
  if (auto theme = env_text("VELKA_THEME")) {
    if (auto parsed = parse_velka_theme(*theme)) f.theme = *parsed;
  }
  auto controls = env_text("VELKA_CONTROLS");
  f.show_controls = !(controls && *controls == "0");
  f.state = records::VelkaState::kListening;
  return f;
}

std::string velka_snapshot_json(Velka& velka) {
  VelkaFields f = velka.read();
  json::TextWriter out;
  out.begin_object();
  records::write_state_member(out, f.state);
  records::write_theme_member(out, f.theme);
  out.key("show_controls");
  out.boolean(f.show_controls);
  out.end_object();
  return out.take();
}

void velka_ui_changed(Velka& velka, const records::UiChange& change) {
  velka.apply(change);
  write_stdout_line("Velka: Schalter geklickt → " + records::ui_change_debug_text(change));
}

Result<void> set_velka_state(shell::App& app, Velka& velka, records::VelkaState state) {
  velka.set_state(state);
  return app.emit_json("velka://state", records::velka_state_payload(state));
}

std::string f32_json_text(float value) {
  if (!std::isfinite(value)) return "null";
  // Shortest round-trip digits of the float, then the same layout as every
  // JSON float the program writes (a float's positional range ends at 13
  // digits and at 6 leading zeros).
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string digits;
  const char* p = buf;
  for (; p != r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits.push_back(*p);
  }
  int exponent = 0;
  if (p != r.ptr) {
    ++p;
    if (*p == '+') ++p;
    std::from_chars(p, r.ptr, exponent);
  }
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  if (length <= kk && kk <= 13) {
    out += digits;
    out.append(static_cast<size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 13) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(kk));
  } else if (-6 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out += "e" + std::to_string(kk - 1);
  }
  return out;
}

Result<void> emit_velka_level(shell::App& app, std::optional<float> level) {
  return app.emit_json("velka://level", level ? f32_json_text(*level) : std::string("null"));
}

void demo_animation_loop(shell::App& app, Velka& velka, bool levels) {
  using namespace std::chrono;
  std::this_thread::sleep_for(milliseconds(800));
  struct Phase {
    records::VelkaState state;
    float seconds;
  };
  const Phase phases[] = {{records::VelkaState::kListening, 3.0f},
                          {records::VelkaState::kThinking, 4.0f},
                          {records::VelkaState::kSpeaking, 5.0f}};
  for (;;) {
    for (const Phase& phase : phases) {
      if (!set_velka_state(app, velka, phase.state)) return;
      if (phase.state != records::VelkaState::kSpeaking || !levels) {
        std::this_thread::sleep_for(duration<float>(phase.seconds));
        continue;
      }
      float frames_f = phase.seconds * 30.0f;
      uint32_t frames = frames_f <= 0.0f            ? 0u
                        : frames_f >= 4294967295.0f ? 4294967295u
                                                    : static_cast<uint32_t>(frames_f);
      for (uint32_t j = 0; j < frames; ++j) {
        float t = static_cast<float>(j) / 30.0f;
        float level = (0.5f + 0.5f * std::sin(9.0f * t)) * (0.6f + 0.4f * std::sin(2.3f * t));
        level = std::clamp(level, 0.0f, 1.0f);
        (void)emit_velka_level(app, level);
        std::this_thread::sleep_for(milliseconds(33));
      }
      (void)emit_velka_level(app, std::nullopt);
    }
  }
}

}  // namespace velka::app
