// The sync connection: `harness_sync_configure` checks and stores the server
// address (harness-sync.json) and the device code (a real gnome-keyring on a
// session bus of its own), and the readers give them back.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness/harness_service.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "records/sync.hpp"
#include "support/command_harness.hpp"
#include "support/headless_velka.hpp"
#include "support/keyring_session.hpp"
#include "support/scoped_env.hpp"
#include "support/sync_server.hpp"
#include "support/temp_home.hpp"
#include "sync/harness_sync.hpp"
#include "sync/sync_status.hpp"

namespace velka::sync {
namespace {

namespace fs = std::filesystem;
using platform::kCredentialService;
using testing::kSyncDeviceCode;

const std::string kCode(64, 'b');

// The failure's message; "(no failure)" when there was none.
template <class T>
std::string message_of(const Result<T>& result) {
  return result ? "(no failure)" : result.error();
}

class SyncConnectionTest : public ::testing::Test {
 protected:
  SyncConnectionTest() : env_(environment(home_)) {}

  static std::map<std::string, std::optional<std::string>> environment(
      const testing::TempHome& home) {
    auto env = home.env();
    env.merge(testing::keyring_session().env());
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                             "all_proxy", "no_proxy", "NO_PROXY", "SSL_CERT_FILE"}) {
      env[name] = std::nullopt;
    }
    return env;
  }

  // The command's reply: "null" or "error: <message>".
  std::string configure(const std::string& url, const std::string& code) {
    auto reply = testing::call(
        *app_, "harness_sync_configure",
        json::to_text(json::Value::object({{"serverUrl", url}, {"deviceToken", code}})));
    outputs_ += reply.text + "\n";
    return reply.ok ? reply.text : "error: " + reply.text;
  }

  fs::path config_file() const { return home_.app_dir() / "harness-sync.json"; }

  std::optional<std::string> stored_code() {
    auto store = platform::secret_service_credentials().open();
    EXPECT_TRUE(store) << store.error();
    auto secret = (*store)->read(kCredentialService, kSyncDeviceAccount);
    EXPECT_TRUE(secret) << secret.error();
    return *secret;
  }

  void forget_code() {
    auto store = platform::secret_service_credentials().open();
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE((*store)->remove(kCredentialService, kSyncDeviceAccount));
  }

  testing::TempHome home_;
  testing::ScopedEnv env_;
  std::unique_ptr<shell::App> app_ = testing::make_test_app();
  std::string outputs_;
};

TEST_F(SyncConnectionTest, StoresTheTrimmedAddressAndTheCodeAsEntered) {
  forget_code();
  testing::SyncServer server({{}, {}, "/velka"});
  std::string upper = kSyncDeviceCode;
  ASSERT_EQ(configure("  " + server.url() + "///  ", upper), "null");
  EXPECT_EQ(testing::slurp(config_file()), "{\n  \"serverUrl\": \"" + server.url() + "\"\n}");
  EXPECT_EQ(stored_code(), upper);

  auto connection = load_sync_connection(*app_);
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_EQ(connection->server_url, "http://127.0.0.1:" + std::to_string(server.port()) + "/velka");
  EXPECT_EQ(connection->device_code, upper);

  // A run with the stored connection reaches the server below its path, the
  // code as bearer token.
  fs::create_directories(home_.app_dir());
  auto service = harness::open_harness_db(home_.app_dir() / "harness.sqlite");
  ASSERT_TRUE(service) << service.error();
  EventSyncPeers peers{[]() -> Result<json::Value> { return json::Object{}; }, "default"};
  auto result = run_event_sync(peers, **service, connection->server_url, connection->device_code);
  ASSERT_TRUE(result) << result.error();
  outputs_ += json::to_text(*result);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].find("path")->as_string(), "/velka/v1/health");
  EXPECT_EQ(requests[2].find("path")->as_string(), "/velka/v1/sync/events");
  EXPECT_EQ(json::to_text(*requests[2].find("bearer")), "true");

  // A second call replaces both; capitals in scheme and host stay as typed.
  ASSERT_EQ(configure("HTTPS://Sync.Example.COM/x", kCode), "null");
  EXPECT_EQ(testing::slurp(config_file()), "{\n  \"serverUrl\": \"HTTPS://Sync.Example.COM/x\"\n}");
  EXPECT_EQ(stored_code(), kCode);
  EXPECT_EQ(outputs_.find(upper), std::string::npos) << outputs_;
}

TEST_F(SyncConnectionTest, RefusedAddressesAndCodesStoreNothing) {
  const std::string invalid = "error: Ungültige Server-Adresse.";
  const std::string https = "error: Für Sync ist HTTPS erforderlich (localhost ausgenommen).";
  const std::string credentials =
      "error: Server-Adresse darf keine Zugangsdaten oder Parameter enthalten.";
  const std::string bad_code = "error: Ungültiger Gerätecode.";
  struct Case {
    std::string url;
    std::string code;
    std::string reply;
  };
  const Case cases[] = {
      {"http://localhost:8080", kCode, "null"},
      {"http://127.0.0.1", kCode, "null"},
      {"http://[::1]:9000/", kCode, "null"},
      {"https://sync.example", kCode, "null"},
      {"http://192.168.1.5", kCode, https},
      {"http://localhost.example.com", kCode, https},
      {"ftp://localhost", kCode, https},
      {"ws://localhost", kCode, https},
      {"https://user@sync.example", kCode, credentials},
      {"https://user:@sync.example", kCode, credentials},
      {"https://sync.example/?a=1", kCode, credentials},
      {"https://sync.example/?", kCode, credentials},
      {"https://sync.example/#top", kCode, credentials},
      {"https://sync.example/#", kCode, credentials},
      {"", kCode, invalid},
      {"   ", kCode, invalid},
      {"sync.example", kCode, invalid},
      {"https://", kCode, invalid},
      // The parser would read these as localhost, libcurl as another host.
      {"http://localhost\\@evil.example", kCode, invalid},
      {"http://local\thost", kCode, invalid},
      {"http://localhost\n", kCode, "null"},  // trimmed: a line break at the end goes
      {"http://local\nhost", kCode, invalid},
      {"http://local\rhost", kCode, invalid},
      {"https://sync.example", "", bad_code},
      {"https://sync.example", std::string(63, 'a'), bad_code},
      {"https://sync.example", std::string(65, 'a'), bad_code},
      {"https://sync.example", std::string(63, 'a') + "g", bad_code},
      {"https://sync.example", " " + std::string(63, 'a'), bad_code},
      {"https://sync.example", std::string(64, 'a') + " ", bad_code},
      {"not a url", "", invalid},  // the address is reported first
  };
  // Each refused call leaves the last stored address and code as they are.
  ASSERT_EQ(configure("https://kept.example", kCode), "null");
  std::string kept_file = testing::slurp(config_file());
  std::string kept_code = *stored_code();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " / " + c.code);
    EXPECT_EQ(configure(c.url, c.code), c.reply);
    if (c.reply == "null") {
      ASSERT_EQ(configure("https://kept.example", kCode), "null");
    } else {
      EXPECT_EQ(testing::slurp(config_file()), kept_file);
      EXPECT_EQ(stored_code(), kept_code);
    }
  }
}

TEST_F(SyncConnectionTest, ReadersNameWhatIsMissing) {
  forget_code();
  auto missing = load_sync_connection(*app_);
  EXPECT_EQ(message_of(missing), "Bitte zuerst den Sync-Server verbinden.");

  ASSERT_EQ(configure("https://sync.example", kCode), "null");
  forget_code();
  EXPECT_EQ(message_of(load_sync_connection(*app_)), "Sync-Gerätecode fehlt.");
  EXPECT_EQ(message_of(read_sync_device_code()), "Sync-Gerätecode fehlt.");
  // Sync still counts as configured.
  fs::create_directories(home_.app_dir());
  auto service = harness::open_harness_db(home_.app_dir() / "harness.sqlite");
  ASSERT_TRUE(service) << service.error();
  auto status = harness_sync_status(*app_, **service);
  ASSERT_TRUE(status) << status.error();
  auto value = json::parse(*status);
  EXPECT_EQ(json::to_text(*value->find("configured")), "true");
  EXPECT_EQ(json::to_text(*value->find("serverUrl")), "\"https://sync.example\"");

  // A damaged file answers the JSON reader's text to every reader.
  for (std::string text : {"{\"serverUrl\": 1}", "{}", "{\"serverUrl\":\"x\"} x"}) {
    testing::put(config_file(), text);
    auto expected = records::harness_sync::sync_config_from_text(text);
    ASSERT_FALSE(expected);
    EXPECT_EQ(message_of(load_sync_connection(*app_)), expected.error());
    EXPECT_EQ(message_of(harness_sync_status(*app_, **service)), expected.error());
  }
}

TEST(SyncConnection, WithoutASecretServiceNothingIsStored) {
  testing::TempHome home;
  auto env = home.env();
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home.root() / "no-bus").string();
  testing::HeadlessVelka velka(env);
  auto line = velka.call("harness_sync_configure",
                         json::Value::object({{"serverUrl", "https://sync.example"},
                                              {"deviceToken", std::string(64, 'c')}}));
  EXPECT_TRUE(line.error().starts_with("Schlüsselspeicher nicht erreichbar: ")) << line.raw;
  EXPECT_GT(line.error().size(), std::string("Schlüsselspeicher nicht erreichbar: ").size());
  EXPECT_FALSE(fs::exists(home.app_dir() / "harness-sync.json"));
}

}  // namespace
}  // namespace velka::sync
