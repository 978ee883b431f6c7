#pragma once
// The assistant's state and look as the core keeps them for the star scene:
// the page reads them once at load (velka_snapshot) and reports every click
// on its switches (velka_ui_changed). In demo mode a core thread drives the
// scene through the events velka://state and velka://level.

#include <optional>
#include <string>
#include <string_view>

#include "common/poison_mutex.hpp"
#include "common/result.hpp"
#include "records/velka_state.hpp"
#include "shell/shell.hpp"

namespace velka::app {

struct VelkaFields {
  bool show_controls = true;
  records::VelkaState state = records::VelkaState::kListening;
  records::VelkaTheme theme = records::VelkaTheme::kVelka;
};

// Managed state. Readers and writers use the lock even when it is poisoned.
class Velka {
 public:
  explicit Velka(VelkaFields fields) : fields_(fields) {}
  VelkaFields read();
  void set_state(records::VelkaState state);
  void apply(const records::UiChange& change);

 private:
  PoisonMutex<VelkaFields> fields_;
};

// The start values from VELKA_THEME and VELKA_CONTROLS.
VelkaFields scene_options_from_env();

// Trims Unicode white space, lower-cases A-Z and compares with the three
// look names; otherwise "unbekannter Look: <trimmed, lower-cased text>".
Result<records::VelkaTheme> parse_velka_theme(std::string_view text);

// {"state":…,"theme":…,"show_controls":…}
std::string velka_snapshot_json(Velka& velka);

// Stores the change and prints "Velka: Schalter geklickt → Theme(Opus)".
void velka_ui_changed(Velka& velka, const records::UiChange& change);

// Stores the state and emits velka://state to every page.
Result<void> set_velka_state(shell::App& app, Velka& velka, records::VelkaState state);
// Emits velka://level: the level as the shortest text of its 32-bit float, or
// null when there is none or it is not finite.
Result<void> emit_velka_level(shell::App& app, std::optional<float> level);

// The JSON number text of a 32-bit float: the shortest digits that read back
// as the same float, ".0" on whole numbers.
std::string f32_json_text(float value);

// The demo: listening 3 s, thinking 4 s, speaking 5 s with a level every
// 33 ms, forever, after a first pause of 800 ms. Ends when a state event
// cannot be sent.
void demo_animation_loop(shell::App& app, Velka& velka, bool levels);

}  // namespace velka::app
