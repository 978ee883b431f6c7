// Credential sync on an in-process application whose HOME is a throwaway
// folder: the switching and pairing commands against the fake sync server, and
// the run with a fake script (tests/fakes/fake-secret-sync.mjs copied in as the
// bridge folder's secret-sync-cli.mjs) that logs what it gets. The credential
// store is a real gnome-keyring on a session bus of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/sha256.hpp"
#include "support/command_harness.hpp"
#include "support/keyring_session.hpp"
#include "support/scoped_env.hpp"
#include "support/sync_server.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "sync/harness_sync.hpp"
#include "sync/secret_sync.hpp"
#include "voice/speech/speech.hpp"

namespace velka::sync {
namespace {

namespace fs = std::filesystem;
using platform::kCredentialService;
using platform::sha256_hex;

const std::string kOrxKey = sha256_hex("harness-orx-api");
constexpr const char* kSpeechUrl = "https://speech.example/v1";
const std::string kCodeA = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string kCodeB = std::string(62, '7') + "ab";
// The entry that tells the keyring of one device from another's.
constexpr const char* kRingMark = "velka-test-ring";

// A code as entered: trimmed and in lower case.
std::string normalized(const std::string& code) {
  const auto first = code.find_first_not_of(" \t\n");
  const auto last = code.find_last_not_of(" \t\n");
  std::string out = code.substr(first, last - first + 1);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

template <class T>
std::string message_of(const Result<T>& result) {
  return result ? "ok" : result.error();
}

// The keyring entries of the program's service.
struct Keyring {
  std::optional<std::string> read(const std::string& account) {
    auto store = platform::secret_service_credentials().open();
    EXPECT_TRUE(store) << store.error();
    auto secret = (*store)->read(kCredentialService, account);
    EXPECT_TRUE(secret) << secret.error();
    return secret ? *secret : std::nullopt;
  }
  void write(const std::string& account, const std::optional<std::string>& secret) {
    auto store = platform::secret_service_credentials().open();
    ASSERT_TRUE(store) << store.error();
    if (secret) {
      ASSERT_TRUE((*store)->write(kCredentialService, account, *secret));
    } else {
      ASSERT_TRUE((*store)->remove(kCredentialService, account));
    }
  }
};

records::McpServer mcp_server(std::string id, std::string name, std::string transport,
                              std::string command, std::vector<std::string> args, std::string url) {
  records::McpServer server;
  server.id = std::move(id);
  server.name = std::move(name);
  server.transport = std::move(transport);
  server.command = std::move(command);
  server.args = std::move(args);
  server.url = std::move(url);
  return server;
}

// One device: a HOME, an application with Speech and the MCP list managed,
// and a connection to the fake server.
class Device {
 public:
  Device(testing::SyncServer& server, std::map<std::string, std::optional<std::string>> env)
      : server_(server), env_(std::move(env)) {
    fs::create_directories(home_.app_dir());
    for (auto& [name, value] : home_.env()) env_[name] = value;
    // The keyring's own mark, stored by a client of its own.
    platform::SpawnOptions mark;
    mark.argv = {"secret-tool",      "store",   "--label=mark", "service",
                 kCredentialService, "account", kRingMark};
    mark.env = {{"DBUS_SESSION_BUS_ADDRESS", env_["DBUS_SESSION_BUS_ADDRESS"]}};
    auto marked = platform::run_child(mark, home_.root().string(), std::chrono::seconds(20));
    EXPECT_TRUE(marked && marked->status.success());
    testing::ScopedEnv scoped(env_);
    wait_for_own_keyring();
    speech_ = *voice::load_speech(home_.app_dir());
    app_->manage(speech_);
    app_->manage(std::make_shared<SecretSyncMcpServers>(SecretSyncMcpServers{
        [this]() -> Result<std::vector<records::McpServer>> { return servers; }}));
    EXPECT_EQ(message_of(harness_sync_configure(*app_, server.url(), testing::kSyncDeviceCode)),
              "ok");
    for (const char* account : {"harness-orx-api", "speech-server", "speech-output-server"}) {
      keyring.write(account, std::nullopt);
    }
    keyring.write(vault_account(), std::nullopt);
  }

  // Runs `what` with this device's environment in place.
  template <class F>
  auto with(F what) {
    testing::ScopedEnv scoped(env_);
    wait_for_own_keyring();
    return what();
  }

  // The process's session bus connection is shared while anyone holds it and
  // may outlive the last store for a moment: after a switch of the bus
  // address the store is opened until it is this device's keyring.
  void wait_for_own_keyring() {
    EXPECT_TRUE(testing::eventually([&] {
      auto store = platform::secret_service_credentials().open();
      if (!store) return false;
      auto mark = (*store)->read(kCredentialService, kRingMark);
      return mark && *mark == std::optional<std::string>(home_.root().string());
    }));
  }

  std::string configure(bool enabled, std::optional<std::string> code) {
    return with(
        [&] { return message_of(secret_sync_configure(*app_, "main", enabled, code, store())); });
  }
  std::string run(std::chrono::milliseconds limit = kSecretSyncLimit) {
    return with([&] {
      SecretSyncOptions options{folders, limit, &store()};
      return message_of(run_secret_sync(*app_, server_.url(), testing::kSyncDeviceCode, options));
    });
  }
  std::optional<std::string> secret(const std::string& account) {
    return with([&] { return keyring.read(account); });
  }
  void set_secret(const std::string& account, const std::optional<std::string>& value) {
    with([&] { keyring.write(account, value); });
  }
  std::string vault_account() const {
    return "sync-vault-" + sha256_hex(server_.url() + ":default");
  }
  fs::path state_file(const std::string& code) const {
    return home_.app_dir() / ("secret-sync-" + sha256_hex(server_.url() + ":" + code) + ".json");
  }
  void set_speech_urls(const std::string& server_url, const std::string& tts_url) {
    auto settings = speech_->settings.lock();
    (*settings)->server.url = server_url;
    (*settings)->tts.url = tts_url;
  }
  void use_script(const fs::path& script) {
    fs::create_directories(*folders.resources / "bridge");
    testing::put(*folders.resources / "bridge" / "harness.mjs", "");
    fs::copy_file(script, *folders.resources / "bridge" / "secret-sync-cli.mjs",
                  fs::copy_options::overwrite_existing);
  }
  platform::CredentialBackend& store() { return platform::secret_service_credentials(); }

  testing::TempHome home_;
  testing::SyncServer& server_;
  std::map<std::string, std::optional<std::string>> env_;
  std::unique_ptr<shell::App> app_ = testing::make_test_app();
  std::shared_ptr<voice::Speech> speech_;
  std::vector<records::McpServer> servers;
  platform::BridgeFolders folders{home_.root() / "res", home_.root() / "tree" / "src"};
  Keyring keyring;
};

std::map<std::string, std::optional<std::string>> base_environment() {
  std::map<std::string, std::optional<std::string>> env;
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                           "all_proxy", "no_proxy", "NO_PROXY", "SSL_CERT_FILE"}) {
    env[name] = std::nullopt;
  }
  return env;
}

class SecretSync : public ::testing::Test {
 protected:
  SecretSync() : device_(server_, environment()) {
    device_.use_script(fs::path(VELKA_SOURCE_DIR) / "tests/fakes/fake-secret-sync.mjs");
  }

  std::map<std::string, std::optional<std::string>> environment() {
    auto env = base_environment();
    env.merge(testing::keyring_session().env());
    env["FAKE_SECRET_SYNC_LOG"] = log_file().string();
    env["FAKE_SECRET_SYNC_MODE"] = "echo";
    return env;
  }
  fs::path log_file() const { return scratch_.root() / "secret-sync.log"; }

  // Sets the fake script's variables for the next runs.
  void script(const std::string& mode, std::optional<std::string> answer = std::nullopt,
              std::optional<std::string> baseline = std::nullopt) {
    device_.env_["FAKE_SECRET_SYNC_MODE"] = mode;
    device_.env_["FAKE_SECRET_SYNC_ANSWER"] = std::move(answer);
    device_.env_["FAKE_SECRET_SYNC_BASELINE"] = std::move(baseline);
  }

  std::vector<json::Value> events() const {
    std::vector<json::Value> found;
    std::istringstream lines(testing::slurp(log_file()));
    for (std::string line; std::getline(lines, line);) {
      if (auto value = json::parse(line)) found.push_back(*value);
    }
    return found;
  }
  // The input of the last run.
  std::string last_input() const {
    std::string input;
    for (const auto& event : events()) {
      if (event.find("event")->as_string() == "input") input = event.find("input")->as_string();
    }
    return input;
  }

  std::string status() {
    auto reply = device_.with([&] { return secret_sync_status(*device_.app_, device_.store()); });
    return reply ? json::to_text(*reply) : reply.error();
  }
  std::string pairing_code(const std::string& label = "main") {
    auto code = device_.with(
        [&] { return secret_sync_pairing_code(*device_.app_, label, device_.store()); });
    return code ? *code : code.error();
  }
  // Gives the server's vault the key id of `code`, or none.
  void server_vault(const std::optional<std::string>& code) {
    json::Value secrets = json::Value::object({{"version", 0}});
    if (code) {
      secrets =
          json::Value::object({{"version", 1},
                               {"envelope", json::Value::object({{"keyId", pairing_key_id(*code)},
                                                                 {"nonce", "AAAA"},
                                                                 {"ciphertext", "AAAA"}})}});
    }
    server_.set(json::Value::object(
        {{"seed",
          json::Value::object({{"default", json::Value::object({{"secrets", secrets}})}})}}));
  }
  fs::path flag() const { return device_.home_.app_dir() / kSecretSyncFlagFile; }

  // Switched on and paired with kCodeA, against a server without a vault.
  void switch_on() { ASSERT_EQ(device_.configure(true, kCodeA), "ok"); }

  testing::TempHome scratch_;
  testing::SyncServer server_;
  Device device_;
};

TEST_F(SecretSync, TheFirstDeviceMakesAndKeepsItsCode) {
  EXPECT_EQ(status(), R"({"enabled":false,"paired":false})");
  EXPECT_EQ(pairing_code(), "Schlüssel-Sync zuerst aktivieren.");
  ASSERT_EQ(device_.configure(true, std::nullopt), "ok");
  const auto code = device_.secret(device_.vault_account());
  ASSERT_TRUE(code);
  ASSERT_EQ(code->size(), 64u);
  EXPECT_EQ(code->find_first_not_of("0123456789abcdef"), std::string::npos) << *code;
  // Two UUIDs v4: each keeps its version and variant digit.
  for (std::size_t half : {0u, 32u}) {
    EXPECT_EQ((*code)[half + 12], '4') << *code;
    EXPECT_NE(std::string("89ab").find((*code)[half + 16]), std::string::npos) << *code;
  }
  EXPECT_EQ(testing::slurp(flag()), "1");
  EXPECT_EQ(pairing_code(), *code);
  EXPECT_EQ(status(), R"({"enabled":true,"paired":true})");

  ASSERT_EQ(device_.configure(true, std::nullopt), "ok");
  EXPECT_EQ(device_.secret(device_.vault_account()), code);

  // Switching off, twice, keeps the code.
  EXPECT_EQ(device_.configure(false, std::nullopt), "ok");
  EXPECT_EQ(device_.configure(false, std::nullopt), "ok");
  EXPECT_FALSE(fs::exists(flag()));
  EXPECT_EQ(status(), R"({"enabled":false,"paired":true})");
  EXPECT_EQ(pairing_code(), *code);
  // The code never reached a file of the data folder.
  for (const auto& entry : fs::recursive_directory_iterator(device_.home_.root())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(testing::slurp(entry.path()).find(*code), std::string::npos) << entry.path();
    }
  }
}

TEST_F(SecretSync, AVaultRequestThatFailsChangesNothing) {
  const std::string unreachable =
      "Schlüssel-Sync nicht erreichbar. Server aktualisieren und Verbindung prüfen.";
  const std::pair<int, const char*> replies[] = {{404, "{}"}, {200, "kein JSON"}, {500, "{}"}};
  for (const auto& [status_code, body] : replies) {
    // One scripted reply for each of the two calls.
    const json::Value reply = json::Value::object(
        {{"method", "GET"}, {"path", "/v1/sync/secrets"}, {"status", status_code}, {"body", body}});
    server_.set(json::Value::object({{"replies", json::Array{reply, reply}}}));
    EXPECT_EQ(device_.configure(true, std::nullopt), unreachable) << status_code;
    EXPECT_EQ(device_.configure(true, kCodeA), unreachable) << status_code;
  }
  EXPECT_FALSE(fs::exists(flag()));
  EXPECT_EQ(device_.secret(device_.vault_account()), std::nullopt);
  // The request carried the device code and the profile.
  auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(json::to_text(*requests.back().find("bearer")), "true");
  EXPECT_EQ(requests.back().find("profile")->as_string(), "default");
}

TEST_F(SecretSync, CodesAreCheckedAgainstTheServersVault) {
  std::string upper = kCodeA;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::optional<std::string> server_code;  // the vault's code, none: no vault
    std::optional<std::string> stored;       // the vault entry before
    std::optional<std::string> given;
    std::string outcome;
  };
  const std::string invalid = "Ungültiger Kopplungscode.";
  const std::string hex64 = "Der Kopplungscode muss 64 Hex-Zeichen enthalten.";
  const Case cases[] = {
      {kCodeA, std::nullopt, kCodeA.substr(1), invalid},
      {kCodeA, std::nullopt, kCodeA + "0", invalid},
      {kCodeA, std::nullopt, "g" + kCodeA.substr(1), invalid},
      {kCodeA, std::nullopt, std::nullopt, "Bitte den Kopplungscode des ersten Geräts eingeben."},
      {kCodeA, std::nullopt, "   ", "Bitte den Kopplungscode des ersten Geräts eingeben."},
      {kCodeA, std::nullopt, kCodeB, "Der Kopplungscode passt nicht zu diesem Sync-Profil."},
      {kCodeA, kCodeB, std::nullopt, "Der Kopplungscode passt nicht zu diesem Sync-Profil."},
      {std::nullopt, std::nullopt, kCodeA.substr(1), hex64},
      {std::nullopt, std::nullopt, "g" + kCodeA.substr(1), hex64},
      {std::nullopt, std::nullopt, "  ", hex64},
      {kCodeA, kCodeB, kCodeA,
       "Dieses Gerät ist bereits mit einem anderen Schlüsselspeicher gekoppelt."},
      {std::nullopt, kCodeB, kCodeA,
       "Dieses Gerät ist bereits mit einem anderen Schlüsselspeicher gekoppelt."},
      {kCodeA, std::nullopt, " \t" + upper + " \n", "ok"},
      {kCodeA, kCodeA, std::nullopt, "ok"},
      {std::nullopt, std::nullopt, kCodeB, "ok"},
  };
  for (const Case& c : cases) {
    const std::string label = c.given.value_or("(none)") + " / " + c.stored.value_or("(none)");
    server_vault(c.server_code);
    device_.set_secret(device_.vault_account(), c.stored);
    fs::remove(flag());
    EXPECT_EQ(device_.configure(true, c.given), c.outcome) << label;
    if (c.outcome == "ok") {
      const std::string expected = c.given ? normalized(*c.given) : *c.stored;
      EXPECT_EQ(device_.secret(device_.vault_account()), expected) << label;
      EXPECT_EQ(testing::slurp(flag()), "1") << label;
    } else {
      EXPECT_EQ(device_.secret(device_.vault_account()), c.stored) << label;
      EXPECT_FALSE(fs::exists(flag())) << label;
    }
  }
}

TEST_F(SecretSync, WithoutAConnectionOrFromAnotherWindow) {
  EXPECT_EQ(device_.with([&] {
    return message_of(secret_sync_configure(*device_.app_, "mcp-setup", true, kCodeA));
  }),
            "Nur in den Velka-Einstellungen verfügbar.");
  EXPECT_EQ(pairing_code("artifact-bar-1"), "Nur in den Velka-Einstellungen verfügbar.");
  EXPECT_FALSE(fs::exists(flag()));
  // The command answers through the channel as well.
  auto reply = device_.with(
      [&] { return testing::call(*device_.app_, "secret_sync_status", "{}", "main"); });
  EXPECT_EQ(reply.text, R"({"enabled":false,"paired":false})");

  fs::remove(device_.home_.app_dir() / "harness-sync.json");
  EXPECT_EQ(status(), "Bitte zuerst den Sync-Server verbinden.");
  EXPECT_EQ(pairing_code(), "Bitte zuerst den Sync-Server verbinden.");
  EXPECT_EQ(device_.configure(true, std::nullopt), "Bitte zuerst den Sync-Server verbinden.");
  EXPECT_EQ(device_.configure(false, std::nullopt), "ok");
}

TEST_F(SecretSync, ARunWhileOffStartsNothing) {
  EXPECT_EQ(device_.run(), "ok");
  EXPECT_FALSE(fs::exists(log_file()));
  // Switched on without a vault entry: the code is missing.
  switch_on();
  device_.set_secret(device_.vault_account(), std::nullopt);
  EXPECT_EQ(device_.run(), "Kopplungscode fehlt.");
  EXPECT_FALSE(fs::exists(log_file()));
}

TEST_F(SecretSync, TheScriptGetsTheLocalValuesAndTheBaselineIsKept) {
  switch_on();
  device_.set_secret("harness-orx-api", "orx-secret-1");
  device_.set_secret("speech-server", "speech-secret");
  // A key without its address is not offered.
  device_.set_secret("speech-output-server", "tts-secret");
  device_.set_speech_urls(kSpeechUrl, "");
  device_.servers = {mcp_server("m1", "Fs", "stdio", "npx", {"a\"b"}, ""),
                     mcp_server("m2", "Web", "http", "", {}, "https://mcp.example/")};
  device_.set_secret("mcp-bearer-m1", std::nullopt);
  device_.set_secret("mcp-bearer-m2", R"({"token":"t","url":"https://mcp.example/"})");
  EXPECT_EQ(mcp_identity_text(device_.servers[0]), R"(["fs","stdio","npx",["a\"b"],""])");

  script("echo", std::nullopt, R"({"d":"1"})");
  ASSERT_EQ(device_.run(), "ok");
  json::Value local = json::Object{};
  local[kOrxKey] = "orx-secret-1";
  local[sha256_hex(std::string("speech-server:") + kSpeechUrl)] = "speech-secret";
  local[sha256_hex(R"(["fs","stdio","npx",["a\"b"],""])")] = nullptr;
  local[sha256_hex(mcp_identity_text(device_.servers[1]))] =
      R"({"token":"t","url":"https://mcp.example/"})";
  EXPECT_EQ(last_input(), std::string(R"({"base":")") + server_.url() +
                              R"(","baseline":{},"key":")" + kCodeA + R"(","local":)" +
                              json::to_text(local) + R"(,"profile":"default","token":")" +
                              testing::kSyncDeviceCode + R"("})");
  const fs::path state = device_.state_file(kCodeA);
  EXPECT_EQ(testing::slurp(state), R"({"d":"1"})");
  struct stat info {};
  ASSERT_EQ(::stat(state.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(fs::path(state).replace_extension(".tmp")));
  // The echo changed nothing.
  EXPECT_EQ(device_.secret("harness-orx-api"), "orx-secret-1");
  EXPECT_EQ(device_.secret("mcp-bearer-m1"), std::nullopt);

  // The next run sends the stored baseline; an answer without one stores null.
  script("echo");
  ASSERT_EQ(device_.run(), "ok");
  EXPECT_NE(last_input().find(R"("baseline":{"d":"1"})"), std::string::npos) << last_input();
  EXPECT_EQ(testing::slurp(state), "null");
  ASSERT_EQ(device_.run(), "ok");
  EXPECT_NE(last_input().find(R"("baseline":null,)"), std::string::npos) << last_input();

  // Names that differ in case only cannot be told apart.
  device_.servers.push_back(mcp_server("m3", "FS", "stdio", "npx", {"a\"b"}, ""));
  EXPECT_EQ(device_.run(),
            "Doppelte MCP-Verbindung: Zugangsdaten können nicht eindeutig zugeordnet werden.");
}

TEST_F(SecretSync, TheAnswerDecidesWhatIsWritten) {
  switch_on();
  device_.set_secret("harness-orx-api", "orx-old");
  device_.servers = {mcp_server("m1", "Fs", "stdio", "npx", {}, "")};
  device_.set_secret("mcp-bearer-m1", "mcp-old");
  const std::string mcp_key = sha256_hex(mcp_identity_text(device_.servers[0]));
  auto updates = [&](json::Value orx, json::Value mcp) {
    json::Value u = json::Object{};
    u[kOrxKey] = std::move(orx);
    u[mcp_key] = std::move(mcp);
    return u;
  };
  auto answer = [](json::Value members) { return json::to_text(members); };

  struct Case {
    std::string answer;
    std::string outcome;
  };
  const Case refused[] = {
      {R"({"ok":"true","updates":{}})", "Schlüssel-Sync fehlgeschlagen."},
      {R"({"ok":false,"error":"Eigener Text."})", "Eigener Text."},
      {"", "Ungültige Schlüssel-Sync-Antwort."},
      {R"({"ok":true,"baseline":{}})", "Unvollständige Schlüssel-Sync-Antwort."},
      {answer(json::Value::object({{"ok", true}, {"updates", "x"}})),
       "Unvollständige Schlüssel-Sync-Antwort."},
      {answer(json::Value::object({{"ok", true}, {"updates", updates("orx-new", 5)}})),
       "Ungültige Zugangsdaten-Antwort."},
  };
  for (const Case& c : refused) {
    script("answer", c.answer);
    EXPECT_EQ(device_.run(), c.outcome) << c.answer;
    EXPECT_FALSE(fs::exists(device_.state_file(kCodeA))) << c.answer;
  }
  // The key before the bad one was written, in byte order of the keys.
  const bool orx_first = kOrxKey < mcp_key;
  EXPECT_EQ(device_.secret("harness-orx-api"), orx_first ? "orx-new" : "orx-old");
  device_.set_secret("harness-orx-api", "orx-old");

  // null deletes, a text replaces.
  script("answer", answer(json::Value::object(
                       {{"ok", true}, {"updates", updates(nullptr, "mcp-new")}, {"baseline", 1}})));
  ASSERT_EQ(device_.run(), "ok");
  EXPECT_EQ(device_.secret("harness-orx-api"), std::nullopt);
  EXPECT_EQ(device_.secret("mcp-bearer-m1"), "mcp-new");
  EXPECT_EQ(testing::slurp(device_.state_file(kCodeA)), "1");

  // An entry changed while the script ran is left as it is now.
  device_.set_secret("harness-orx-api", "orx-before");
  device_.env_["FAKE_SECRET_SYNC_ACCOUNT"] = "harness-orx-api";
  script("change");
  EXPECT_EQ(device_.run(),
            "Zugangsdaten wurden während des Abgleichs geändert; bitte erneut abgleichen.");
  EXPECT_EQ(device_.secret("harness-orx-api"), "changed meanwhile");
  EXPECT_EQ(testing::slurp(device_.state_file(kCodeA)), "1");
}

TEST_F(SecretSync, AScriptPastItsLimitIsKilledWithItsGroup) {
  switch_on();
  script("sleep");
  // Long enough for a loaded machine to start node and the grandchild first.
  EXPECT_EQ(device_.run(std::chrono::seconds(5)), "Schlüssel-Sync-Zeitlimit erreicht.");
  const auto logged = events();
  ASSERT_EQ(logged.size(), 3u);
  const auto pid = static_cast<pid_t>(*logged[0].find("pid")->get_i64());
  const auto grandchild = static_cast<pid_t>(*logged[2].find("child")->get_i64());
  EXPECT_TRUE(testing::eventually([&] { return ::kill(-pid, 0) != 0 && errno == ESRCH; }));
  EXPECT_TRUE(testing::eventually([&] { return ::kill(grandchild, 0) != 0; }));
}

// Every device must write the same bytes for the same server.
TEST(SecretSyncIdentity, TheIdentityTextIsCompactAndLowerCase) {
  struct Case {
    records::McpServer server;
    std::string text;
  };
  const Case cases[] = {
      {mcp_server("1", "Fs", "stdio", "npx", {"a\"b"}, ""), R"(["fs","stdio","npx",["a\"b"],""])"},
      {mcp_server("2", "ÄRGER Ώ", "http", "", {}, "https://h.test/ä"),
       R"(["ärger ώ","http","",[],"https://h.test/ä"])"},
      {mcp_server("3", "x", "stdio", "c", {"\x01\t\\", "\x7f"}, ""),
       "[\"x\",\"stdio\",\"c\",[\"\\u0001\\t\\\\\",\"\x7f\"],\"\"]"},
  };
  for (const Case& c : cases) EXPECT_EQ(mcp_identity_text(c.server), c.text) << c.server.name;
}

// Two devices, each with its own data folder and keyring, run the real
// script against one fake server.
class SecretSyncDevices : public ::testing::Test {
 protected:
  SecretSyncDevices() : a_(server_, environment(ring_a_)), b_(server_, environment(ring_b_)) {
    for (Device* device : {&a_, &b_}) {
      device->folders = {std::nullopt, fs::path(VELKA_SOURCE_DIR) / "src"};
    }
  }
  static std::map<std::string, std::optional<std::string>> environment(
      const testing::KeyringSession& ring) {
    auto env = base_environment();
    env.merge(ring.env());
    return env;
  }

  testing::KeyringSession ring_a_, ring_b_;
  testing::SyncServer server_;
  Device a_, b_;
};

TEST_F(SecretSyncDevices, KeysAndTokensReachTheOtherDeviceEncrypted) {
  a_.servers = {mcp_server("a1", "Files", "stdio", "npx", {"-y", "fs"}, "")};
  b_.servers = {mcp_server("b7", "files", "stdio", "npx", {"-y", "fs"}, "")};
  a_.set_secret("harness-orx-api", "orx-of-a");
  a_.set_secret("mcp-bearer-a1", "tok-of-a");
  b_.set_secret("mcp-bearer-b7", std::nullopt);
  // Each device sees its own keyring only.
  ASSERT_EQ(b_.secret("harness-orx-api"), std::nullopt);

  ASSERT_EQ(a_.configure(true, std::nullopt), "ok");
  const std::string code = *a_.secret(a_.vault_account());
  ASSERT_EQ(a_.run(), "ok");
  ASSERT_EQ(b_.configure(true, code), "ok");
  ASSERT_EQ(b_.run(), "ok");
  EXPECT_EQ(b_.secret("harness-orx-api"), "orx-of-a");
  EXPECT_EQ(b_.secret("mcp-bearer-b7"), "tok-of-a");

  // A deletion on B reaches A.
  b_.set_secret("mcp-bearer-b7", std::nullopt);
  ASSERT_EQ(b_.run(), "ok");
  ASSERT_EQ(a_.run(), "ok");
  EXPECT_EQ(a_.secret("mcp-bearer-a1"), std::nullopt);

  // Both change the key: each keeps its own value.
  a_.set_secret("harness-orx-api", "orx-new-a");
  b_.set_secret("harness-orx-api", "orx-new-b");
  ASSERT_EQ(a_.run(), "ok");
  ASSERT_EQ(b_.run(), "ok");
  EXPECT_EQ(a_.secret("harness-orx-api"), "orx-new-a");
  EXPECT_EQ(b_.secret("harness-orx-api"), "orx-new-b");

  // A code of another vault is refused by the script, and nothing changes.
  b_.set_secret(b_.vault_account(), kCodeB);
  EXPECT_EQ(b_.run(), "Der Kopplungscode passt nicht zu diesem Sync-Profil.");
  EXPECT_EQ(b_.secret("harness-orx-api"), "orx-new-b");

  // No value, token or code in the server's vault or in any file of either device.
  const std::string stored = json::to_text(server_.state());
  EXPECT_NE(stored.find(pairing_key_id(code)), std::string::npos);
  std::vector<std::string> files;
  for (const fs::path& root : {a_.home_.root(), b_.home_.root(), ring_a_.root(), ring_b_.root()}) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) files.push_back(testing::slurp(entry.path()));
    }
  }
  for (const std::string& secret :
       {std::string("orx-of-a"), std::string("tok-of-a"), std::string("orx-new-a"),
        std::string("orx-new-b"), code, std::string(testing::kSyncDeviceCode)}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
    for (const std::string& file : files) EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace velka::sync
