#include "records/agent_status.hpp"

namespace velka::records {

const json::Codec& json_codec(const AgentAvailability*) {
  static const json::Record<AgentAvailability> record("AgentAvailability",
                                                      {
                                                          {"codex", &AgentAvailability::codex},
                                                          {"claude", &AgentAvailability::claude},
                                                          {"harness", &AgentAvailability::harness},
                                                      });
  return record;
}

const json::Codec& json_codec(const AgentStatus*) {
  static const json::Record<AgentStatus> record("AgentStatus",
                                                {
                                                    {"installed", &AgentStatus::installed},
                                                    {"logged_in", &AgentStatus::logged_in},
                                                });
  return record;
}

const json::Codec& json_codec(const AgentSetupStatus*) {
  static const json::Record<AgentSetupStatus> record("AgentSetupStatus",
                                                     {
                                                         {"codex", &AgentSetupStatus::codex},
                                                         {"claude", &AgentSetupStatus::claude},
                                                     });
  return record;
}

std::string serialize_agent_setup_status(const AgentSetupStatus& status) {
  return json::to_text(status);
}

std::string codex_no_reply_text(std::string_view method) {
  const bool may_have_started = method == "turn/start" || method == "thread/compact/start";
  std::string text = "Codex antwortet nicht auf ";
  text += method;
  text += ". ";
  text += may_have_started ? kUnclearSendStateHint : kCheckConnectionHint;
  return text;
}

bool mentions_unclear_send_state(std::string_view text) {
  return text.find(kUnclearSendStateMarker) != std::string_view::npos;
}

}  // namespace velka::records
