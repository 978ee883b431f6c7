#pragma once
// Which agents can be offered (the reply of agent_availability), the install
// and login state of the outside agent programs (the reply of
// agent_setup_status), and the marker by which an error text says that a
// request to Codex may or may not have arrived.

#include <string>
#include <string_view>

#include "json/record.hpp"

namespace velka::records {

// The harness agent needs nothing installed, so it is always offered.
struct AgentAvailability {
  bool codex = false;
  bool claude = false;
  bool harness = true;
};

struct AgentStatus {
  bool installed = false;
  bool logged_in = false;
};

struct AgentSetupStatus {
  AgentStatus codex;
  AgentStatus claude;
};

const json::Codec& json_codec(const AgentAvailability*);
const json::Codec& json_codec(const AgentStatus*);
const json::Codec& json_codec(const AgentSetupStatus*);

// The compact reply of agent_setup_status.
std::string serialize_agent_setup_status(const AgentSetupStatus& status);

inline constexpr std::string_view kUnclearSendStateMarker = "Versandstatus ist unklar";

// The hints of a Codex request that got no reply in time: requests that may
// have started a turn leave the send state open, all others do not.
inline constexpr std::string_view kUnclearSendStateHint =
    "Der Versandstatus ist unklar. Bitte den Chat prüfen und den Auftrag nicht erneut senden.";
inline constexpr std::string_view kCheckConnectionHint = "Bitte die Verbindung prüfen.";

// "Codex antwortet nicht auf {method}. {hint}", the hint chosen by method.
std::string codex_no_reply_text(std::string_view method);

// Whether `text` contains the marker, byte for byte.
bool mentions_unclear_send_state(std::string_view text);

}  // namespace velka::records
