#pragma once
// The fake speech server (tests/fakes/speech-server.mjs) on a loopback port of
// its own, killed with this object. Tests script its next answers and read
// the requests it was sent.

#include <string>

#include "support/scripted_server.hpp"

namespace velka::testing {

class SpeechServer : public ScriptedServer {
 public:
  SpeechServer() : ScriptedServer("tests/fakes/speech-server.mjs") {}

  // Lets the answers waiting at {"gate": name} go on.
  void open_gate(const std::string& name) { control("/__open?" + name, ""); }
  // The requests so far, with the bytes of uploaded files (up to 4 MiB) as
  // base64 in `b64`.
  json::Value log_with_files() { return *json::parse(control("/__log?files", "", "GET")); }
};

}  // namespace velka::testing
