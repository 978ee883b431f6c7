// The model-service key: kept in the credential store (a real gnome-keyring on
// a session bus of its own, or the in-memory fake for store failures), taken
// from OPENAI_API_KEY otherwise, and never written anywhere else.
#include "harness/harness_api_key.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "json/value.hpp"
#include "support/fake_credentials.hpp"
#include "support/headless_velka.hpp"
#include "support/keyring_session.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velka::harness {
namespace {

namespace fs = std::filesystem;
using platform::kCredentialService;

constexpr const char* kInvalid = "Ungültiger API-Schlüssel.";

// The key, or "message: <text>".
std::string lookup(platform::CredentialBackend& store) {
  auto key = harness_api_key(store);
  return key ? *key : "message: " + key.error();
}

// What secret-tool, a client of its own, finds for the key's entry.
std::string secret_tool(const testing::KeyringSession& session,
                        const std::vector<std::string>& args, const std::string& input = "") {
  platform::SpawnOptions o;
  o.argv = {"secret-tool"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  for (const char* a : {"service", kCredentialService, "account", kHarnessKeyAccount}) {
    o.argv.push_back(a);
  }
  o.env = session.env();
  auto run = platform::run_child(o, input, std::chrono::seconds(20));
  return run ? run->out : "secret-tool: " + run.error();
}

// Whether any file below the folder holds the bytes.
bool any_file_holds(const fs::path& folder, const std::string& bytes) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    if (testing::slurp(it->path()).find(bytes) != std::string::npos) return true;
  }
  return false;
}

TEST(HarnessApiKey, SetThroughTheProgramStoresInTheKeyringOnly) {
  auto& session = testing::keyring_session();
  testing::TempHome home;
  auto env = home.env();
  env.merge(session.env());
  env["OPENAI_API_KEY"] = "other";
  testing::HeadlessVelka velka(env);
  std::string output;
  auto call = [&](const std::string& cmd, json::Value args) {
    auto line = velka.call(cmd, args);
    output += line.raw + "\n";
    return line.find("ok") ? line.ok_text() : "error: " + line.error();
  };
  auto set = [&](json::Value key) {
    return call("harness_api_key_set", json::Value::object({{"key", std::move(key)}}));
  };

  EXPECT_EQ(set(nullptr), "null");                                    // nothing to remove
  EXPECT_EQ(call("harness_api_key_status", json::Object{}), "true");  // the variable exists
  EXPECT_EQ(set("  sk-1  "), "null");
  EXPECT_EQ(secret_tool(session, {"lookup"}), "sk-1");
  EXPECT_EQ(call("harness_api_key_status", json::Object{}), "true");
  {
    testing::ScopedEnv here(
        {{"DBUS_SESSION_BUS_ADDRESS", session.bus_address()}, {"OPENAI_API_KEY", "other"}});
    EXPECT_EQ(lookup(platform::secret_service_credentials()), "sk-1");
  }

  // Refused keys leave the stored one as it was; surrounding white space does
  // not count towards the limit, and a tab inside is kept.
  const std::string longest(kMaxKeyBytes, 'k');
  EXPECT_EQ(set(" " + longest + "x "), std::string("error: ") + kInvalid);
  EXPECT_EQ(set("a\nb"), std::string("error: ") + kInvalid);
  EXPECT_EQ(set("a\rb"), std::string("error: ") + kInvalid);
  EXPECT_EQ(secret_tool(session, {"lookup"}), "sk-1");
  EXPECT_EQ(set("\t" + longest + "\n"), "null");
  EXPECT_EQ(secret_tool(session, {"lookup"}), longest);
  EXPECT_EQ(set("sk-1\tb"), "null");
  EXPECT_EQ(secret_tool(session, {"lookup"}), "sk-1\tb");

  EXPECT_EQ(set("   "), "null");
  EXPECT_EQ(secret_tool(session, {"lookup"}), "");
  EXPECT_EQ(set(nullptr), "null");

  // The key reached no file, reply or line of the program.
  velka.close_and_wait();
  output += velka.stderr_text();
  for (const auto& line : velka.plain_lines()) output += line + "\n";
  EXPECT_EQ(output.find("sk-1"), std::string::npos) << output;
  EXPECT_FALSE(any_file_holds(home.root(), "sk-1"));
  EXPECT_FALSE(any_file_holds(session.root(), "sk-1"));
}

TEST(HarnessApiKey, LookupAndStatusTakeTheStoreThenTheVariable) {
  auto& session = testing::keyring_session();
  testing::ScopedEnv env(session.env());
  auto& store = platform::secret_service_credentials();
  const std::string message = std::string("message: ") + kMissingKeyText;
  struct Case {
    std::optional<std::string> stored;  // none: no entry
    std::optional<std::string> variable;
    std::string key;
    bool status;
  };
  const Case cases[] = {
      {"sk-1", "other", "sk-1", true},
      {" sk-1 ", std::nullopt, " sk-1 ", true},  // as stored, untrimmed
      // A blank stored secret answers the message without the variable.
      {"   ", "x", message, true},
      {"", "x", message, true},  // empty: the status asks the variable
      {"", std::nullopt, message, false},
      {std::nullopt, "x", "x", true},
      {std::nullopt, " x ", " x ", true},
      {std::nullopt, "", message, true},
      {std::nullopt, " \t", message, true},
      {std::nullopt, std::nullopt, message, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(no entry)") + " / " + c.variable.value_or("(unset)"));
    if (c.stored) {
      ASSERT_EQ(secret_tool(session, {"store", "--label=x"}, *c.stored), "");
    } else {
      secret_tool(session, {"clear"});
    }
    testing::ScopedEnv variable({{"OPENAI_API_KEY", c.variable}});
    EXPECT_EQ(lookup(store), c.key);
    EXPECT_EQ(harness_api_key_status(store), c.status);
  }
}

TEST(HarnessApiKey, WithoutASecretServiceNothingIsStoredAnywhere) {
  testing::TempHome home;
  auto env = home.env();
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home.root() / "no-bus").string();
  env["OPENAI_API_KEY"] = std::nullopt;
  {
    testing::HeadlessVelka velka(env);
    auto set = velka.call("harness_api_key_set", json::Value::object({{"key", "sk-1"}}));
    EXPECT_TRUE(set.error().starts_with("Schlüsselspeicher nicht verfügbar: ")) << set.raw;
    EXPECT_EQ(velka.call("harness_api_key_status").ok_text(), "false");
    velka.close_and_wait();
    EXPECT_EQ(velka.stderr_text().find("sk-1"), std::string::npos);
  }
  EXPECT_FALSE(any_file_holds(home.root(), "sk-1"));
  env["OPENAI_API_KEY"] = "";
  testing::HeadlessVelka velka(env);
  EXPECT_EQ(velka.call("harness_api_key_status").ok_text(), "true");
}

TEST(HarnessApiKey, StoreFailuresAreAnsweredWithTheStoresText) {
  testing::FakeCredentials store;
  testing::ScopedEnv env({{"OPENAI_API_KEY", std::nullopt}});
  ASSERT_TRUE(harness_api_key_set("sk-1", store));

  store.write_failure = "Sammlung gesperrt";
  EXPECT_EQ(harness_api_key_set("sk-2", store).error(),
            "API-Schlüssel konnte nicht gespeichert werden: Sammlung gesperrt");
  store.remove_failure = "Zugriff verweigert";
  EXPECT_EQ(harness_api_key_set(std::nullopt, store).error(),
            "API-Schlüssel konnte nicht entfernt werden: Zugriff verweigert");
  EXPECT_EQ(harness_api_key_set(" ", store).error(),
            "API-Schlüssel konnte nicht entfernt werden: Zugriff verweigert");
  EXPECT_EQ(store.secret(kCredentialService, kHarnessKeyAccount), "sk-1");
  EXPECT_EQ(lookup(store), "sk-1");

  // A store that does not open refuses a change before the key is looked at;
  // the lookup and the status go on to the variable.
  store.unavailable = "kein Dienst";
  EXPECT_EQ(harness_api_key_set("a\nb", store).error(),
            "Schlüsselspeicher nicht verfügbar: kein Dienst");
  EXPECT_FALSE(harness_api_key_status(store));
  testing::ScopedEnv variable({{"OPENAI_API_KEY", std::string("x")}});
  EXPECT_EQ(lookup(store), "x");
  EXPECT_TRUE(harness_api_key_status(store));
  store.unavailable.reset();
  EXPECT_EQ(store.secret(kCredentialService, kHarnessKeyAccount), "sk-1");
}

}  // namespace
}  // namespace velka::harness
