// The sync pass, the sync thread and the command behind "Jetzt abgleichen",
// against the fake sync server on 127.0.0.1 with a real harness.sqlite, the
// real plugin and knowledge bridge scripts of the source tree (or a fake
// plugin script, or none), and an in-memory credential store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/utf8.hpp"
#include "harness/harness_service.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "memory/knowledge.hpp"
#include "records/sync.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_env.hpp"
#include "support/sync_server.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "sync/harness_sync.hpp"
#include "sync/sync_config.hpp"

namespace velka::sync {
namespace {

namespace fs = std::filesystem;
using testing::kSyncDeviceCode;

constexpr const char* kProject = "11111111-2222-4333-8444-555555555555";
constexpr const char* kSkillId = "a1b2c3d4-0000-4000-8000-000000000001";
constexpr const char* kSharedMissing =
    "Sync-Server aktualisieren: gemeinsame Artifacts und MCP-Vorlagen werden noch nicht "
    "unterstützt.";

std::map<std::string, std::optional<std::string>> pass_env(const testing::TempHome& home) {
  auto env = home.env();
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                           "all_proxy", "no_proxy", "NO_PROXY", "SSL_CERT_FILE"}) {
    env[name] = std::nullopt;
  }
  return env;
}

std::string text_of(const json::Value* value) {
  if (value == nullptr) return "(none)";
  return value->is_string() ? value->as_string() : json::to_text(*value);
}

// "METHOD path" of each request.
std::vector<std::string> lines_of(const json::Array& requests) {
  std::vector<std::string> lines;
  for (const auto& r : requests) {
    lines.push_back(r.find("method")->as_string() + " " + r.find("path")->as_string());
  }
  return lines;
}

// A skill of the project as another device uploaded it.
json::Value skill_event() {
  return json::Value::object(
      {{"schemaVersion", 1},
       {"eventId", "remote-skill"},
       {"projectId", kProject},
       {"kind", "velka.knowledge.upsert"},
       {"entityId", kSkillId},
       {"baseVersion", 0},
       {"payload", *json::parse(R"({"kind":"skill","scope":"project","body":"Schritte",)"
                                R"("sourceAgent":"harness","slug":"bauen","description":"Bauen",)"
                                R"("enabled":true,"updatedAt":1700})")}});
}

// 600 characters of umlauts and letters; the plugin fake answers it as its
// error in mode "error-long".
std::string long_plugin_error() {
  const std::vector<std::string> letters = {"ä", "ö", "ü", "Ä", "Ö", "Ü", "ß", "e"};
  std::string text;
  for (int i = 0; i < 600; ++i) text += letters[i % letters.size()];
  return text;
}

// A credential store shared with the sync thread: it counts its openings,
// and the test changes the device code or takes the store away meanwhile.
class LockedCredentials final : public platform::CredentialBackend {
 public:
  std::atomic<int> opens{0};

  void set_code(std::optional<std::string> code) {
    std::lock_guard lock(mutex_);
    code_ = std::move(code);
  }
  void set_unavailable(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    unavailable_ = std::move(text);
  }
  Result<std::unique_ptr<platform::CredentialStore>> open() override {
    ++opens;
    std::lock_guard lock(mutex_);
    if (unavailable_) return fail(*unavailable_);
    return std::unique_ptr<platform::CredentialStore>(new Store(*this));
  }

 private:
  class Store final : public platform::CredentialStore {
   public:
    explicit Store(LockedCredentials& owner) : owner_(owner) {}
    Result<std::optional<std::string>> read(std::string_view service,
                                            std::string_view account) override {
      std::lock_guard lock(owner_.mutex_);
      if (service != platform::kCredentialService || account != kSyncDeviceAccount) {
        return std::optional<std::string>();
      }
      return owner_.code_;
    }
    Result<void> write(std::string_view, std::string_view account,
                       std::string_view secret) override {
      std::lock_guard lock(owner_.mutex_);
      if (account == kSyncDeviceAccount) owner_.code_ = std::string(secret);
      return {};
    }
    Result<bool> remove(std::string_view, std::string_view) override { return false; }

   private:
    LockedCredentials& owner_;
  };

  std::mutex mutex_;
  std::optional<std::string> code_;
  std::optional<std::string> unavailable_;
};

class SyncPass : public ::testing::Test {
 protected:
  SyncPass() : env_(pass_env(home_)), app_(testing::make_recording_app(events_)) {
    fs::create_directories(home_.app_dir());
    auto service = harness::open_harness_db(home_.app_dir() / "harness.sqlite");
    if (!service) throw std::runtime_error(service.error());
    service_ = *service;
    server_.set(json::Value::object(
        {{"features", json::Value(json::Array{"velka-knowledge-v1", "velka-shared-v1"})}}));
    // A bridge folder with a fake plugin script and no knowledge bridge.
    fs::create_directories(*fake_folders_.resources / "bridge" / "node_modules");
    testing::put(*fake_folders_.resources / "bridge" / "claude.mjs", "");
    testing::put(*fake_folders_.resources / "bridge" / "harness.mjs", "");
    fs::copy_file(fs::path(VELKA_SOURCE_DIR) / "tests/fakes/fake-plugin-sync.mjs",
                  *fake_folders_.resources / "bridge" / "plugin-sync-cli.mjs");
  }

  ~SyncPass() override {
    // A loop still in its long pause ends with the process.
    if (loop_.joinable()) loop_.detach();
  }

  // Stores the fake's address as the connection; the device code goes to
  // the test's store unless `with_code` is false.
  void connect(bool with_code = true) {
    LockedCredentials elsewhere;
    auto done = harness_sync_configure(*app_, server_.url(), kSyncDeviceCode,
                                       with_code ? store_ : elsewhere);
    ASSERT_TRUE(done) << done.error();
  }

  // Plugin fake in this mode (log in the home folder) instead of the real script.
  void fake_plugin(const std::string& mode) {
    plugin_env_.emplace(std::map<std::string, std::optional<std::string>>{
        {"FAKE_PLUGIN_SYNC_LOG", plugin_log().string()}, {"FAKE_PLUGIN_SYNC_MODE", mode}});
    use_fake_plugin_ = true;
  }
  fs::path plugin_log() const { return home_.root() / "plugin-sync.log"; }

  SyncPassPeers peers() {
    SyncPassPeers p;
    p.event.velka_profiles = []() -> Result<json::Value> {
      return json::Value::object({{"active", "default"}, {"items", json::Array{}}});
    };
    p.event.profile_id = "default";
    const fs::path data = home_.app_dir();
    p.shared.mcp_servers = []() -> Result<std::vector<records::McpServer>> { return {}; };
    p.shared.validate_mcp_server = [](const records::McpServer&) -> Result<void> { return {}; };
    p.shared.data_dir = [data]() -> Result<fs::path> { return data; };
    p.shared.local_artifact_document = [](const fs::path&, std::string_view,
                                          std::string_view) -> Result<std::optional<json::Value>> {
      return std::optional<json::Value>();
    };
    p.shared.apply_artifact_document =
        [](const fs::path&, std::string_view, std::string_view, const json::Value&,
           const std::optional<json::Value>&) -> Result<bool> { return true; };
    p.shared.global_artifact_ids = [](const fs::path&) { return std::vector<std::string>(); };
    if (use_fake_plugin_) p.plugin.folders = fake_folders_;
    const platform::BridgeFolders knowledge =
        knowledge_bridge_ ? platform::program_bridge_folders() : fake_folders_;
    p.rematerialize = [this, knowledge] {
      return memory::learning_rematerialize(*app_, knowledge, std::chrono::seconds(30));
    };
    return p;
  }

  // harness_sync_now's reply as text, or "error: <message>".
  std::string sync_now() {
    auto result = harness_sync_now(*app_, *service_, peers(), store_);
    if (!result) return "error: " + result.error();
    last_ = *result;
    return json::to_text(*result);
  }

  SyncThreadOptions thread_options(std::chrono::milliseconds pause) {
    SyncThreadOptions options;
    options.pause = pause;
    options.peers = [this] { return peers(); };
    options.store = &store_;
    return options;
  }

  // A thread loop of the test's own, so that the test can see it end.
  void start_loop(SyncThreadOptions options) {
    loop_ = std::thread([this, weak = std::weak_ptr(service_), options = std::move(options)] {
      sync_thread_loop(*app_, weak, options);
    });
  }
  // Drops the test's service and waits for the loop to end.
  bool drop_and_join() {
    service_.reset();
    auto ended = std::async(std::launch::async, [this] { loop_.join(); });
    return ended.wait_for(testing::kProgramWait) == std::future_status::ready;
  }

  std::string state(const std::string& key) {
    auto db = service_->db->lock_ignoring_poison();
    auto value =
        db->query_optional("SELECT value FROM sync_state WHERE key=?1", {key},
                           [](const platform::SqliteStatement& row) { return row.column_text(0); });
    if (!value) return "error: " + value.error();
    return *value ? **value : "(none)";
  }
  void set_state(const std::string& key, const std::string& value) {
    auto db = service_->db->lock_ignoring_poison();
    ASSERT_TRUE(db->execute("INSERT INTO sync_state(key,value) VALUES(?1,?2)", {key, value}));
  }

  size_t sync_events() { return events_->of("velka://harness-sync").size(); }

  testing::TempHome home_;
  testing::ScopedEnv env_;
  std::optional<testing::ScopedEnv> plugin_env_;
  std::shared_ptr<testing::RecordedEvents> events_ = std::make_shared<testing::RecordedEvents>();
  std::unique_ptr<shell::App> app_;
  std::shared_ptr<harness::HarnessService> service_;
  LockedCredentials store_;
  testing::SyncServer server_;
  platform::BridgeFolders fake_folders_{home_.root() / "res", home_.root() / "tree" / "src"};
  bool use_fake_plugin_ = false;
  bool knowledge_bridge_ = true;
  json::Value last_;
  std::thread loop_;
};

TEST_F(SyncPass, AWholePassRunsItsStagesInOrderAndRebuildsTheSkillFiles) {
  connect();
  json::Value seed = json::Value::object(
      {{"default", json::Value::object({{"events", json::Value(json::Array{skill_event()})}})}});
  server_.set(json::Value::object({{"seed", seed}}));

  std::string reply = sync_now();
  ASSERT_FALSE(reply.starts_with("error")) << reply;
  EXPECT_EQ(text_of(last_.find("uploaded")), "0");
  EXPECT_EQ(text_of(last_.find("downloaded")), "1");
  EXPECT_EQ(text_of(last_.find("configured")), "true");
  EXPECT_EQ(text_of(last_.find("lastError")), "null");

  // Event sync, then shared sync (health, document listing), then the real
  // plugin script's own requests.
  auto lines = lines_of(server_.requests());
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            (std::vector<std::string>{"GET /v1/health", "GET /v1/health", "GET /v1/sync/events",
                                      "GET /v1/health", "GET /v1/sync/documents"}));
  for (size_t i = 5; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].ends_with("/v1/sync/plugins")) << lines[i];
  }

  // The skill that came with the pass has its file.
  fs::path skill = home_.app_dir() / "skills" / kProject / "bauen.md";
  EXPECT_TRUE(fs::is_regular_file(skill)) << skill;
  EXPECT_NE(testing::slurp(skill).find("Schritte"), std::string::npos);
  // The command tells nobody but its caller.
  EXPECT_EQ(sync_events(), 0u);
  EXPECT_TRUE(events_->of("velka://learning").empty());
}

TEST_F(SyncPass, WithoutTheKnowledgeBridgeTheReplyStaysAndTheWindowsHearOfIt) {
  connect();
  knowledge_bridge_ = false;
  std::string reply = sync_now();
  ASSERT_FALSE(reply.starts_with("error")) << reply;
  EXPECT_EQ(text_of(last_.find("downloaded")), "0");
  auto learning = events_->of("velka://learning");
  ASSERT_EQ(learning.size(), 1u);
  EXPECT_EQ(text_of(&learning[0]), "Velka-Wissensbrücke fehlt.");
  EXPECT_EQ(sync_events(), 0u);

  // A thread pass sends the bridge's text first, then its own event.
  events_->clear();
  start_loop(thread_options(std::chrono::hours(1)));
  ASSERT_TRUE(events_->wait_for("velka://harness-sync", [](const json::Value&) { return true; }));
  EXPECT_EQ(events_->of("velka://learning").size(), 1u);
  EXPECT_EQ(events_->names(),
            (std::vector<std::string>{"velka://learning", "velka://harness-sync"}));
  service_.reset();
}

TEST_F(SyncPass, TheCommandAnswersWhatTheConnectionLacks) {
  // No connection file: no request, nothing written.
  EXPECT_EQ(sync_now(), "error: Harness-Sync ist noch nicht eingerichtet.");

  // A connection without a device code.
  connect(false);
  EXPECT_EQ(sync_now(), "error: Gerätecode fehlt: Kein Eintrag im Schlüsselspeicher.");

  // A store that does not answer.
  store_.set_unavailable("Der Dienst org.freedesktop.secrets fehlt.");
  EXPECT_EQ(sync_now(),
            "error: Schlüsselspeicher nicht erreichbar: Der Dienst org.freedesktop.secrets fehlt.");

  // A damaged connection file: the JSON reader's text, as every reader says it.
  testing::put(home_.app_dir() / "harness-sync.json", "{\"serverUrl\": ");
  auto damaged = load_sync_config(*app_);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(sync_now(), "error: " + damaged.error());

  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(state("last_success"), "(none)");
  EXPECT_EQ(sync_events(), 0u);
}

TEST_F(SyncPass, AServerWithoutSharedSyncEndsThePassAfterTheEventSync) {
  server_.set(json::Value::object({{"features", json::Value(json::Array{})}}));
  fake_plugin("ok");
  connect();
  int64_t before = harness::epoch_ms(std::chrono::system_clock::now());
  EXPECT_EQ(sync_now(), std::string("error: ") + kSharedMissing);
  ASSERT_NE(state("last_success"), "(none)");
  EXPECT_GE(std::stoll(state("last_success")), before);
  EXPECT_EQ(state("last_error"), "(none)");
  EXPECT_FALSE(fs::exists(plugin_log())) << "the plugin script ran";

  // The thread records the text and tells the windows.
  start_loop(thread_options(std::chrono::hours(1)));
  auto event = events_->wait_for("velka://harness-sync", [](const json::Value&) { return true; });
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->is_null());
  EXPECT_EQ(state("last_error"), kSharedMissing);
  EXPECT_FALSE(fs::exists(plugin_log()));
  EXPECT_TRUE(events_->of("velka://learning").empty());
  service_.reset();
}

TEST_F(SyncPass, TheThreadKeepsTheFirstFiveHundredCharactersOfAFailure) {
  fake_plugin("error-long");
  connect();
  const std::string message = long_plugin_error();
  EXPECT_EQ(sync_now(), "error: " + message);
  EXPECT_EQ(state("last_error"), "(none)");

  start_loop(thread_options(std::chrono::hours(1)));
  ASSERT_TRUE(events_->wait_for("velka://harness-sync", [](const json::Value&) { return true; }));
  const std::string kept = state("last_error");
  EXPECT_EQ(count_scalars(kept), 500u);
  EXPECT_EQ(kept, std::string(first_scalars(message, 500)));
  EXPECT_TRUE(message.starts_with(kept));
  service_.reset();
}

TEST_F(SyncPass, ACommandFailingBeforeItsEventSyncCompletesChangesNoRecord) {
  connect();
  set_state("last_error", "früher");
  set_state("last_success", "1234");
  server_.set(json::Value::object(
      {{"replies", json::Value(json::Array{json::Value::object({{"method", "GET"},
                                                                {"path", "/v1/sync/events"},
                                                                {"status", 503},
                                                                {"body", "{}"}})})}}));
  std::string reply = sync_now();
  EXPECT_TRUE(reply.starts_with("error: Sync-Download fehlgeschlagen: HTTP 503")) << reply;
  EXPECT_EQ(state("last_error"), "früher");
  EXPECT_EQ(state("last_success"), "1234");
}

TEST_F(SyncPass, WithTheHarnessLockPoisonedTheThreadSkipsTheWriteAndStillTellsTheWindows) {
  connect();
  try {
    auto held = service_->db->lock();
    throw std::runtime_error("a task failed while it held the lock");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(service_->db->is_poisoned());
  start_loop(thread_options(std::chrono::hours(1)));
  auto event = events_->wait_for("velka://harness-sync", [](const json::Value&) { return true; });
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->is_null());
  EXPECT_EQ(state("last_error"), "(none)");
  EXPECT_EQ(sync_events(), 1u);
  service_.reset();
}

TEST_F(SyncPass, WithoutAConnectionTheThreadStaysSilentUntilOneIsStored) {
  // Several cycles without a connection file. What does not happen sends no
  // sign: the test looks after ten pauses' time.
  const auto pause = std::chrono::milliseconds(20);
  start_loop(thread_options(pause));
  std::this_thread::sleep_for(10 * pause);
  EXPECT_EQ(store_.opens.load(), 0);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(sync_events(), 0u);
  EXPECT_EQ(state("last_success"), "(none)");

  // A connection without a device code: the store is opened every cycle, and
  // still nothing is asked or sent.
  connect(false);
  ASSERT_TRUE(testing::eventually([&] { return store_.opens.load() >= 3; }));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(sync_events(), 0u);

  // A store that does not open: likewise.
  store_.set_unavailable("kein Dienst");
  const int opens = store_.opens.load();
  ASSERT_TRUE(testing::eventually([&] { return store_.opens.load() >= opens + 3; }));
  EXPECT_TRUE(server_.requests().empty());

  // The next cycle takes the stored code.
  store_.set_unavailable(std::nullopt);
  store_.set_code(kSyncDeviceCode);
  ASSERT_TRUE(events_->wait_for("velka://harness-sync", [](const json::Value&) { return true; }));
  EXPECT_FALSE(server_.requests().empty());
  EXPECT_NE(state("last_success"), "(none)");

  // Once the store is gone the loop ends at its next cycle, without a pass.
  ASSERT_TRUE(drop_and_join());
}

TEST_F(SyncPass, TheThreadsFirstPassWaitsForTheStartAndAFailedStartRunsNone) {
  connect();
  {
    std::promise<void> started;
    SyncThreadOptions options = thread_options(std::chrono::milliseconds(20));
    options.start = started.get_future().share();
    start_loop(options);
    // The start fails: the promise is broken, the thread ends.
  }
  auto ended = std::async(std::launch::async, [this] { loop_.join(); });
  ASSERT_EQ(ended.wait_for(testing::kProgramWait), std::future_status::ready);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(sync_events(), 0u);

  // A start that completes lets the first pass run at once.
  std::promise<void> started;
  SyncThreadOptions options = thread_options(std::chrono::hours(1));
  options.start = started.get_future().share();
  start_loop(options);
  EXPECT_TRUE(server_.requests().empty());
  started.set_value();
  ASSERT_TRUE(events_->wait_for("velka://harness-sync", [](const json::Value&) { return true; }));
  EXPECT_FALSE(server_.requests().empty());
  service_.reset();
}

TEST_F(SyncPass, EachThreadPassStartsAPauseAfterThePreviousEndsAndTheCommandDoesNotShortenIt) {
  fake_plugin("ok");
  connect();
  server_.set(json::Value::object(
      {{"features",
        json::Value(json::Array{"velka-knowledge-v1", "velka-shared-v1", "velka-profiles-v1"})}}));
  // The thread syncs a profile of its own, so that its requests are told
  // apart from the command's, which may overlap them on a loaded machine.
  const auto pause = std::chrono::milliseconds(1500);
  SyncThreadOptions options = thread_options(pause);
  options.peers = [this] {
    SyncPassPeers p = peers();
    p.event.profile_id = "thread";
    p.event.velka_profiles = []() -> Result<json::Value> {
      return json::Value::object(
          {{"active", "thread"},
           {"items", json::Value(json::Array{json::Value::object({{"id", "thread"},
                                                                  {"name", "Faden"},
                                                                  {"abbreviation", "F"},
                                                                  {"icon", "star"}})})}});
    };
    p.shared_options.profile_id = "thread";
    return p;
  };
  auto thread_times = [this] {
    std::vector<int64_t> times;
    for (const auto& r : server_.requests()) {
      if (r.find("profile")->as_string() == "thread") times.push_back(*r.find("at")->get_i64());
    }
    return times;
  };
  start_loop(options);
  ASSERT_TRUE(events_->wait_for("velka://harness-sync", [](const json::Value&) { return true; }));
  const auto first_pass = thread_times();
  ASSERT_FALSE(first_pass.empty());
  // A command in the thread's pause.
  std::string reply = sync_now();
  ASSERT_FALSE(reply.starts_with("error")) << reply;
  ASSERT_TRUE(testing::eventually([&] { return sync_events() >= 2; }));
  const auto both = thread_times();
  ASSERT_GT(both.size(), first_pass.size());
  EXPECT_GE(both[first_pass.size()] - first_pass.back(), pause.count());
  EXPECT_TRUE(drop_and_join());
}

TEST_F(SyncPass, AThreadPassAndTwoCommandsRunTheirEventSyncsOneAfterAnother) {
  fake_plugin("ok");
  connect();
  // The first download of the three waits for the gate.
  server_.set(json::Value::object(
      {{"replies", json::Value(json::Array{json::Value::object(
                       {{"method", "GET"}, {"path", "/v1/sync/events"}, {"gate", "held"}})})}}));
  auto count = [&](const std::string& line) {
    auto lines = lines_of(server_.requests());
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  };
  start_loop(thread_options(std::chrono::hours(1)));
  ASSERT_TRUE(testing::eventually([&] { return count("GET /v1/sync/events") == 1; }));
  auto first = std::async(std::launch::async, [this] { return sync_now(); });
  auto second = std::async(std::launch::async, [this] {
    auto result = harness_sync_now(*app_, *service_, peers(), store_);
    return result ? json::to_text(*result) : "error: " + result.error();
  });
  // Both commands have sent their first health request and wait for the
  // event sync under way.
  ASSERT_TRUE(testing::eventually([&] { return count("GET /v1/health") >= 4; }));
  EXPECT_EQ(count("GET /v1/sync/events"), 1u);
  server_.open_gate("held");
  const int64_t opened = harness::epoch_ms(std::chrono::system_clock::now());
  server_.open_gate("held");
  const std::string answers[] = {first.get(), second.get()};
  for (const auto& a : answers) EXPECT_FALSE(a.starts_with("error")) << a;
  ASSERT_TRUE(events_->wait_for("velka://harness-sync", [](const json::Value&) { return true; }));
  // The commands' downloads came only once the held one was let go.
  std::vector<int64_t> downloads;
  for (const auto& r : server_.requests()) {
    if (r.find("path")->as_string() == "/v1/sync/events") {
      downloads.push_back(*r.find("at")->get_i64());
    }
  }
  ASSERT_EQ(downloads.size(), 3u);
  EXPECT_GE(downloads[1], opened);
  EXPECT_GE(downloads[2], opened);
  service_.reset();
}

}  // namespace
}  // namespace velka::sync
