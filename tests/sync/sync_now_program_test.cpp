// The sync commands and the background sync of the headless program, each
// start with its own keyring in a D-Bus session, its own HOME and the fake
// sync server on 127.0.0.1; events are read from the program's output.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/credentials.hpp"
#include "platform/process.hpp"
#include "platform/sha256.hpp"
#include "support/headless_velka.hpp"
#include "support/keyring_session.hpp"
#include "support/program_copy.hpp"
#include "support/sync_server.hpp"
#include "support/temp_home.hpp"

namespace velka::sync {
namespace {

namespace fs = std::filesystem;
using testing::kSyncDeviceCode;

// The pause between the sync thread's passes: short where a test waits for
// the next cycle, and long where scripted replies must reach the commands.
constexpr const char* kShortPauseMs = "300";
constexpr const char* kLongPauseMs = "3600000";

std::map<std::string, std::optional<std::string>> program_env(const testing::TempHome& home,
                                                              const char* pause) {
  auto env = home.env();
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                           "all_proxy", "no_proxy", "NO_PROXY", "SSL_CERT_FILE"}) {
    env[name] = std::nullopt;
  }
  env["VELKA_TEST_HOOKS"] = "1";
  env["VELKA_TEST_SYNC_PAUSE_MS"] = pause;
  env["VELKA_TEST_LEARNING_LIMIT_MS"] = "30000";
  return env;
}

// The reply's value as written, or "error: <message>".
std::string answer(const testing::Line& line) {
  if (line.find("error") != nullptr) return "error: " + line.error();
  return line.ok_text();
}

std::string text_or(const json::Value* value) {
  if (value == nullptr) return "(none)";
  return value->is_string() ? value->as_string() : json::to_text(*value);
}

bool is_event(const json::Value& line, std::string_view name) {
  const json::Value* event = line.find("event");
  return event != nullptr && event->is_string() && event->as_string() == name;
}

json::Value reply(const std::string& method, const std::string& path, int status,
                  const std::string& body) {
  return json::Value::object({{"method", method},
                              {"path", path},
                              {"status", status},
                              {"body", body},
                              {"headers", json::Object{}}});
}

// "METHOD path" of each request from the n-th on.
std::vector<std::string> request_lines(testing::SyncServer& server, size_t from = 0) {
  std::vector<std::string> lines;
  auto requests = server.requests();
  for (size_t i = from; i < requests.size(); ++i) {
    lines.push_back(requests[i].find("method")->as_string() + " " +
                    requests[i].find("path")->as_string());
  }
  return lines;
}

std::string secret_tool(const testing::KeyringSession& session,
                        const std::vector<std::string>& args, const std::string& input = "") {
  platform::SpawnOptions o;
  o.argv = {"secret-tool"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = session.env();
  auto run = platform::run_child(o, input, std::chrono::seconds(20));
  return run ? run->out : "secret-tool: " + run.error();
}

// The first position of a line ending in `path`, or the list's size.
size_t first_of(const std::vector<std::string>& lines, const std::string& path) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].ends_with(" " + path)) return i;
  }
  return lines.size();
}
size_t last_of(const std::vector<std::string>& lines, const std::string& path) {
  for (size_t i = lines.size(); i > 0; --i) {
    if (lines[i - 1].ends_with(" " + path)) return i - 1;
  }
  return lines.size();
}

size_t count_lines(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(SyncProgram, TheCommandsFollowTheConnection) {
  testing::KeyringSession session;
  testing::TempHome home;
  testing::SyncServer server;
  server.set(json::Value::object(
      {{"features", json::Value(json::Array{"velka-knowledge-v1", "velka-shared-v1"})}}));
  auto env = program_env(home, kLongPauseMs);
  env.merge(session.env());
  testing::HeadlessVelka velka(env);

  // No connection file.
  EXPECT_EQ(answer(velka.call("harness_sync_now")),
            "error: Harness-Sync ist noch nicht eingerichtet.");
  EXPECT_EQ(answer(velka.call("velka_profile_remote_list")), "[]");
  EXPECT_EQ(answer(velka.call("velka_sync_settings_supported")),
            "error: Velka-Sync ist noch nicht eingerichtet.");
  EXPECT_TRUE(server.requests().empty());

  // A connection file without a device code: the commands say so, and the
  // settings check asks the server without one.
  testing::put(home.app_dir() / "harness-sync.json",
               json::to_text(json::Value::object({{"serverUrl", server.url()}})));
  std::string now = answer(velka.call("harness_sync_now"));
  EXPECT_TRUE(now.starts_with("error: Gerätecode fehlt: ")) << now;
  EXPECT_EQ(answer(velka.call("velka_profile_remote_list")), "error: Sync-Gerätecode fehlt.");
  EXPECT_EQ(answer(velka.call("velka_sync_settings_supported")), "false");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].find("path")->as_string(), "/v1/health");
  EXPECT_EQ(json::to_text(*requests[0].find("authorization")), "false");

  ASSERT_EQ(answer(velka.call("harness_sync_configure",
                              json::Value::object({{"serverUrl", server.url()},
                                                   {"deviceToken", kSyncDeviceCode}}))),
            "null");

  // The remote profiles, with the bearer and the profile header.
  const json::Value profiles =
      *json::parse(R"([{"id":"p-1","name":"Arbeit","abbreviation":"A","icon":"briefcase"}])");
  server.set(json::Value::object(
      {{"replies", json::Value(json::Array{
                       reply("GET", "/v1/sync/profiles", 200,
                             json::to_text(json::Value::object({{"profiles", profiles}}))),
                       reply("GET", "/v1/sync/profiles", 200, R"({"other":1})"),
                       reply("GET", "/v1/sync/profiles", 200, R"({"profiles":{"a":1}})"),
                       reply("GET", "/v1/sync/profiles", 302, R"({"profiles":["moved"]})"),
                       reply("GET", "/v1/sync/profiles", 404, R"({"profiles":[]})"),
                   })}}));
  const std::string profile_url = server.url() + "/v1/sync/profiles";
  const std::string expected[] = {json::to_text(profiles), "null", R"({"a":1})", R"(["moved"])",
                                  "error: HTTP-Status 404 Not Found von " + profile_url};
  for (const auto& want : expected) {
    EXPECT_EQ(answer(velka.call("velka_profile_remote_list")), want);
  }
  for (const auto& r : server.requests()) {
    if (r.find("path")->as_string() != "/v1/sync/profiles") continue;
    EXPECT_EQ(json::to_text(*r.find("bearer")), "true");
    EXPECT_EQ(r.find("profile")->as_string(), "default");
  }

  // Whether the server carries the synced settings.
  const std::pair<std::string, std::string> health[] = {
      {R"({"features":["VELKA-SETTINGS-V1"]})", "false"},
      {R"({"features":["velka-settings-v1-beta"]})", "false"},
      {R"({"ok":true})", "false"},
      {R"({"features":"velka-settings-v1"})", "false"},
      {R"({"features":[7,"velka-settings-v1"]})", "true"},
  };
  for (const auto& [body, want] : health) {
    server.set(json::Value::object(
        {{"replies", json::Value(json::Array{reply("GET", "/v1/health", 200, body)})}}));
    EXPECT_EQ(answer(velka.call("velka_sync_settings_supported")), want) << body;
  }
  const std::pair<int, std::string> statuses[] = {
      {302, "error: Sync-Server antwortet mit HTTP 302 Found."},
      {503, "error: Sync-Server antwortet mit HTTP 503 Service Unavailable."},
      {599, "error: Sync-Server antwortet mit HTTP 599 <unknown status code>."},
  };
  for (const auto& [code, want] : statuses) {
    server.set(json::Value::object(
        {{"replies", json::Value(json::Array{reply("GET", "/v1/health", code,
                                                   R"({"features":["velka-settings-v1"]})")})}}));
    EXPECT_EQ(answer(velka.call("velka_sync_settings_supported")), want) << code;
  }
  server.set(json::Value::object(
      {{"replies", json::Value(json::Array{reply("GET", "/v1/health", 204, "")})}}));
  std::string empty = answer(velka.call("velka_sync_settings_supported"));
  EXPECT_TRUE(empty.starts_with("error: Ungültiges JSON von " + server.url() + "/v1/health: "))
      << empty;
}

TEST(SyncProgram, ANewConnectionIsTakenAtTheNextCycleAndAMissingKnowledgeBridgeIsReported) {
  const fs::path bridge = fs::path(VELKA_SOURCE_DIR) / "bridge";
  testing::ProgramCopy program(
      {{"harness.mjs", "// stand-in\n"},
       {"plugin-sync-cli.mjs", testing::slurp(bridge / "plugin-sync-cli.mjs")},
       {"read-input.mjs", testing::slurp(bridge / "read-input.mjs")}});
  testing::KeyringSession session;
  testing::TempHome home;
  testing::SyncServer server;
  server.set(json::Value::object({{"features", json::Value(json::Array{"velka-shared-v1"})}}));
  auto env = program_env(home, kShortPauseMs);
  env.merge(session.env());
  testing::HeadlessVelka velka(env, {}, program.program());
  EXPECT_EQ(answer(velka.call("harness_sync_now")),
            "error: Harness-Sync ist noch nicht eingerichtet.");

  ASSERT_EQ(answer(velka.call("harness_sync_configure",
                              json::Value::object({{"serverUrl", server.url()},
                                                   {"deviceToken", kSyncDeviceCode}}))),
            "null");
  // The thread's next cycle takes the new connection. Its pass sends the
  // bridge's text first, then its own event.
  ASSERT_TRUE(
      velka.wait_for([](const json::Value& l) { return is_event(l, "velka://harness-sync"); }));
  std::string out = velka.output_text();
  EXPECT_FALSE(server.requests().empty());
  auto status = json::parse(velka.call("harness_sync_status").ok_text());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->find("lastSuccess")->get_i64().has_value()) << json::to_text(*status);
  EXPECT_TRUE(status->find("lastError")->is_null()) << json::to_text(*status);
  const std::string learning =
      R"({"event":"velka://learning","payload":"Velka-Wissensbrücke fehlt."})";
  const size_t pass_end = out.find(R"({"event":"velka://harness-sync","payload":null})");
  ASSERT_NE(pass_end, std::string::npos) << out;
  // One from the start-up's own run of the bridge, one from the pass.
  EXPECT_EQ(count_lines(out.substr(0, pass_end), learning), 2u) << out;

  // The command answers the pass's result all the same.
  const size_t before = count_lines(velka.output_text(), learning);
  auto now = json::parse(velka.call("harness_sync_now").ok_text());
  ASSERT_TRUE(now) << velka.output_text();
  EXPECT_EQ(json::to_text(*now->find("uploaded")), "0");
  EXPECT_EQ(json::to_text(*now->find("downloaded")), "0");
  EXPECT_TRUE(
      testing::eventually([&] { return count_lines(velka.output_text(), learning) > before; }));
}

TEST(SyncProgram, WithoutASecretServiceTheCommandsSaySo) {
  testing::TempHome home;
  testing::SyncServer server;
  auto env = program_env(home, kLongPauseMs);
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home.root() / "no-bus").string();
  testing::put(home.app_dir() / "harness-sync.json",
               json::to_text(json::Value::object({{"serverUrl", server.url()}})));
  testing::HeadlessVelka velka(env);
  for (const char* cmd : {"harness_sync_now", "velka_profile_remote_list"}) {
    std::string text = answer(velka.call(cmd));
    EXPECT_TRUE(text.starts_with("error: Schlüsselspeicher nicht erreichbar: ")) << cmd << text;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(SyncProgram, WithCredentialSyncOnThePassRunsEveryStageAndAMissingCodeStopsIt) {
  testing::KeyringSession session;
  testing::TempHome home;
  testing::SyncServer server;
  server.set(json::Value::object(
      {{"features", json::Value(json::Array{"velka-knowledge-v1", "velka-shared-v1"})}}));
  auto env = program_env(home, kLongPauseMs);
  env.merge(session.env());
  {
    testing::HeadlessVelka velka(env);
    ASSERT_EQ(answer(velka.call("harness_sync_configure",
                                json::Value::object({{"serverUrl", server.url()},
                                                     {"deviceToken", kSyncDeviceCode}}))),
              "null");
    ASSERT_EQ(answer(velka.call("secret_sync_configure",
                                json::Value::object({{"enabled", true}, {"secretCode", nullptr}}))),
              "null");
    const size_t before = server.requests().size();
    auto now = json::parse(velka.call("harness_sync_now").ok_text());
    ASSERT_TRUE(now) << velka.output_text();
    EXPECT_TRUE(now->find("uploaded") != nullptr && now->find("downloaded") != nullptr);
    // The event sync, the shared sync's health request and listing, the
    // credential script's vault requests, then the plugin script's.
    auto lines = request_lines(server, before);
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
              (std::vector<std::string>{"GET /v1/health", "GET /v1/health", "GET /v1/sync/events",
                                        "GET /v1/health", "GET /v1/sync/documents"}));
    const size_t vault = first_of(lines, "/v1/sync/secrets");
    const size_t plugins = first_of(lines, "/v1/sync/plugins");
    EXPECT_EQ(vault, 5u);
    ASSERT_LT(plugins, lines.size());
    EXPECT_LT(last_of(lines, "/v1/sync/secrets"), plugins);
    EXPECT_EQ(last_of(lines, "/v1/sync/documents"), 4u);
    velka.close_and_wait();
  }

  // Started again with credential sync on: the first thread pass needs the
  // speech settings, which the start hands over after the thread has begun.
  env["VELKA_TEST_SYNC_PAUSE_MS"] = kShortPauseMs;
  testing::HeadlessVelka velka(env);
  const size_t before = server.requests().size();
  ASSERT_TRUE(
      velka.wait_for([](const json::Value& l) { return is_event(l, "velka://harness-sync"); }));
  auto status = json::parse(velka.call("harness_sync_status").ok_text());
  ASSERT_TRUE(status) << velka.output_text();
  EXPECT_TRUE(status->find("lastError")->is_null()) << json::to_text(*status);
  auto pass = request_lines(server, before);
  EXPECT_LT(first_of(pass, "/v1/sync/secrets"), first_of(pass, "/v1/sync/plugins"));
  EXPECT_LT(first_of(pass, "/v1/sync/plugins"), pass.size());

  // Without the pairing code in the keyring the pass ends at the credential
  // sync, and no plugin request follows.
  const std::string vault_account = "sync-vault-" + platform::sha256_hex(server.url() + ":default");
  ASSERT_EQ(secret_tool(session, {"clear", "service", platform::kCredentialService, "account",
                                  vault_account}),
            "");
  ASSERT_EQ(secret_tool(session, {"lookup", "service", platform::kCredentialService, "account",
                                  vault_account}),
            "");
  // A thread pass records the failure; the passes after it all begin
  // without the code.
  auto last_error = [&] {
    auto status_now = json::parse(velka.call("harness_sync_status").ok_text());
    return status_now ? text_or(status_now->find("lastError")) : "(unreadable)";
  };
  ASSERT_TRUE(testing::eventually([&] { return last_error() == "Kopplungscode fehlt."; }));
  const size_t marker = server.requests().size();
  EXPECT_EQ(answer(velka.call("harness_sync_now")), "error: Kopplungscode fehlt.");
  auto after = request_lines(server, marker);
  EXPECT_LT(first_of(after, "/v1/sync/documents"), after.size());
  EXPECT_EQ(first_of(after, "/v1/sync/plugins"), after.size());
}

// One device of the two: its own keyring, HOME and program.
struct SyncDevice {
  explicit SyncDevice(testing::SyncServer& server) : server(server) {}
  void start() {
    auto env = program_env(home, kLongPauseMs);
    env.merge(session.env());
    velka.emplace(env);
    ASSERT_EQ(answer(velka->call("harness_sync_configure",
                                 json::Value::object({{"serverUrl", server.url()},
                                                      {"deviceToken", kSyncDeviceCode}}))),
              "null");
  }
  std::string call(const std::string& cmd, const json::Value& args = json::Object{}) {
    return answer(velka->call(cmd, args));
  }
  fs::path artifact(const std::string& id) const {
    return home.app_dir() / ".velka" / "artifacts" / id;
  }

  testing::SyncServer& server;
  testing::KeyringSession session;
  testing::TempHome home;
  std::optional<testing::HeadlessVelka> velka;
};

TEST(SyncProgram, TwoDevicesShareSettingsMemoriesTemplatesArtifactsAndKeys) {
  testing::SyncServer server;
  server.set(json::Value::object(
      {{"features",
        json::Value(json::Array{"velka-knowledge-v1", "velka-shared-v1", "velka-settings-v1"})}}));
  SyncDevice a(server), b(server);
  const std::string server_id = "3f2c1a9e-8b7d-4c6e-9f01-000000000001";
  testing::put(
      a.home.app_dir() / "mcp-servers.json",
      R"([{"id":")" + server_id +
          R"(","profileId":"default","name":"files","description":"d","icon":"",)"
          R"("usageRule":"","transport":"stdio","command":"npx","args":["-y","srv"],)"
          R"("url":"","projects":["/p"],"agents":["codex"],"enabled":true,"skillIds":[]}])");
  const std::string artifact_id = "notiz-abc123";
  testing::put(a.artifact(artifact_id) / "meta.json",
               R"({"id":")" + artifact_id +
                   R"(","title":"Notiz","kind":"html","versions":[{"n":1,"created":1700,)"
                   R"("note":""}],"scope":"global","originProject":null})");
  testing::put(a.artifact(artifact_id) / "v1.html", "<p>Hallo</p>");
  ASSERT_EQ(secret_tool(a.session,
                        {"store", "--label=t", "service", platform::kCredentialService, "account",
                         "harness-orx-api"},
                        "orx-of-a"),
            "");
  a.start();
  b.start();

  const json::Value settings = *json::parse(
      R"({"theme":"opus","agent":"codex","notify":true,"voiceAutoSend":false,"speech":{}})");
  ASSERT_EQ(a.call("velka_sync_settings_save", json::Value::object({{"settings", settings}})),
            "true");
  const json::Value personal = json::Value::object({{"cwd", nullptr}});
  ASSERT_EQ(a.call("harness_memory_add",
                   json::Value::object(
                       {{"cwd", nullptr}, {"scope", "personal"}, {"text", "Kaffee schwarz"}})),
            "null");
  ASSERT_EQ(a.call("shared_mcp_publish", json::Value::object({{"id", server_id}})), "null");
  ASSERT_EQ(a.call("secret_sync_configure",
                   json::Value::object({{"enabled", true}, {"secretCode", nullptr}})),
            "null");
  auto code = json::parse(a.call("secret_sync_pairing_code"));
  ASSERT_TRUE(code && code->is_string());
  ASSERT_EQ(b.call("secret_sync_configure",
                   json::Value::object({{"enabled", true}, {"secretCode", code->as_string()}})),
            "null");

  for (SyncDevice* device : {&a, &b}) {
    std::string now = device->call("harness_sync_now");
    ASSERT_FALSE(now.starts_with("error")) << now;
  }
  EXPECT_EQ(b.call("velka_sync_settings_get"), a.call("velka_sync_settings_get"));
  EXPECT_NE(b.call("velka_sync_settings_get"), "null");
  EXPECT_NE(b.call("harness_memory_list", personal).find("Kaffee schwarz"), std::string::npos);
  EXPECT_NE(b.call("shared_sync_status").find(R"("name":"files")"), std::string::npos)
      << b.call("shared_sync_status");
  EXPECT_TRUE(fs::is_regular_file(b.artifact(artifact_id) / "meta.json"));
  EXPECT_EQ(secret_tool(b.session, {"lookup", "service", platform::kCredentialService, "account",
                                    "harness-orx-api"}),
            "orx-of-a");

  // A memory added on B reaches A once both have synced again.
  ASSERT_EQ(
      b.call("harness_memory_add",
             json::Value::object({{"cwd", nullptr}, {"scope", "personal"}, {"text", "Tee grün"}})),
      "null");
  for (SyncDevice* device : {&b, &a}) {
    std::string now = device->call("harness_sync_now");
    ASSERT_FALSE(now.starts_with("error")) << now;
  }
  EXPECT_NE(a.call("harness_memory_list", personal).find("Tee grün"), std::string::npos);
}

}  // namespace
}  // namespace velka::sync
