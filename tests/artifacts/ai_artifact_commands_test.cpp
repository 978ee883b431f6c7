// The main window's artifact commands through the headless program, on a
// throwaway profile with a registered project and artifacts in its store;
// reveal against a file manager service on a private session bus and a
// stand-in xdg-open.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "common/ids.hpp"
#include "json/parse.hpp"
#include "platform/process.hpp"
#include "support/headless_velka.hpp"
#include "support/raw_http.hpp"
#include "support/temp_home.hpp"

namespace velka::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kId = "plan-abc123";
const std::string kFakes = std::string(VELKA_SOURCE_DIR) + "/tests/fakes";

std::string meta_text(const std::string& id, const std::string& versions) {
  return R"({"id":")" + id + R"(","title":"T )" + id + R"(","kind":"markdown","versions":)" +
         versions + "}";
}

// The names of the program's threads.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string comm = slurp(task.path() / "comm");
    if (!comm.empty()) comm.pop_back();
    names.push_back(comm);
  }
  return names;
}

bool has_thread(pid_t pid, const std::string& name) {
  auto names = thread_names(pid);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The file's text once it is not empty (within 10 s).
std::string wait_for_text(const fs::path& file) {
  platform::SpawnOptions options;
  // inotifywait is not everywhere; a shell loop on the file's state is.
  options.argv = {"sh", "-c", "while [ ! -s \"$1\" ]; do sleep 0.02; done", "sh", file.string()};
  auto run = platform::run_child(options, "", std::chrono::seconds(10));
  return run ? slurp(file) : std::string();
}

class AiArtifactCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = fs::canonical(home_.root()).string() + "/App";
    fs::create_directories(project_);
    store_ = home_.app_dir() / ".velka" / "artifacts";
    put_artifact(kId, R"([{"n":1,"created":5},{"n":3,"created":7},{"n":2,"created":6}])");
    empty_path_ = home_.root() / "empty-path";
    fs::create_directories(empty_path_);
  }

  void put_artifact(const std::string& id, const std::string& versions) {
    put(store_ / id / "meta.json", meta_text(id, versions));
    for (int n = 1; n <= 3; ++n) put(store_ / id / ("v" + std::to_string(n) + ".md"), "# " + id);
  }

  // The program's environment: no session bus unless one is given, and a
  // PATH with the stand-in xdg-open (or none).
  std::map<std::string, std::optional<std::string>> env(std::optional<std::string> bus,
                                                        bool with_opener = true) {
    auto e = home_.env();
    e["DBUS_SESSION_BUS_ADDRESS"] = bus;
    e["XDG_RUNTIME_DIR"] = home_.root().string();
    e["PATH"] = (with_opener ? kFakes : empty_path_.string()) + ":/usr/bin:/bin";
    e["FAKE_XDG_OPEN_LOG"] = opener_log().string();
    return e;
  }
  fs::path opener_log() const { return home_.root() / "xdg-open.log"; }

  void register_project(HeadlessVelka& velka) {
    ASSERT_NE(velka.call("project_add", json::Value::object({{"path", project_}}))
                  .ok_text()
                  .find("\"path\""),
              std::string::npos);
  }
  json::Value args(const std::string& id = kId) {
    return json::Value::object({{"project", project_}, {"id", id}});
  }

  TempHome home_;
  std::string project_;
  fs::path store_, empty_path_;
};

TEST_F(AiArtifactCommands, ServerStartsWithTheFirstPage) {
  HeadlessVelka velka(env(std::nullopt));
  EXPECT_EQ(velka.call("ai_artifact_comments").ok_text(), "[]");
  EXPECT_EQ(velka.call("ai_artifact_comment_remove", json::Value::object({{"id", "x"}})).ok_text(),
            "null");
  EXPECT_FALSE(has_thread(velka.pid(), "velka-artifacts"));
  register_project(velka);

  std::vector<std::string> urls;
  std::string origin;
  // Without `version`, and with it null: the highest version.
  for (bool with_null : {false, true}) {
    json::Value a = args();
    if (with_null) a.as_object()["version"] = nullptr;
    Line reply = velka.call("ai_artifact_url", a);
    const std::string text = reply.ok_text();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        text, m,
        std::regex(
            R"re(\{"url":"(http://127\.0\.0\.1:([0-9]+))/([0-9a-f-]{36})/a/([0-9a-f-]{36})/",)re"
            R"re("origin":"([^"]+)","title":"T plan-abc123","kind":"markdown","version":3,)re"
            R"re("versions":\[\{"n":1,"created":5,"note":""\},\{"n":3,"created":7,"note":""\},)re"
            R"re(\{"n":2,"created":6,"note":""\}\]\})re")))
        << text;
    EXPECT_EQ(m[1].str(), m[5].str());
    if (!origin.empty()) {
      EXPECT_EQ(origin, m[1].str());
    }
    origin = m[1].str();
    urls.push_back(text);
  }
  EXPECT_NE(urls[0], urls[1]);
  EXPECT_TRUE(has_thread(velka.pid(), "velka-artifacts"));
  Line first = velka.call(
      "ai_artifact_url", json::Value::object({{"project", project_}, {"id", kId}, {"version", 1}}));
  EXPECT_NE(first.ok_text().find("\"version\":1,"), std::string::npos);

  // A comment posted by the page comes back as its record and can be removed.
  auto reply = json::parse(urls[0]).value();
  const std::string url = reply.find("url")->as_string();
  const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(17, url.find('/', 17) - 17)));
  const std::string body = R"({"comment":"Kürzer","text":"Absatz","selector":"p"})";
  RawReply posted = raw_exchange(
      port, "POST " + url.substr(url.find('/', 17)) +
                "comment HTTP/1.1\r\nX-Velka-Artifact: 1\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(posted.status(), 200);
  // Refused requests are answered, and nothing is printed.
  EXPECT_EQ(raw_exchange(port, "BREW /x HTTP/1.1\r\n\r\n").status(), 405);
  EXPECT_EQ(raw_exchange(port, "GET /\xff HTTP/1.1\r\n\r\n").status(), 400);
  Line comments = velka.call("ai_artifact_comments");
  auto records = json::parse(comments.ok_text()).value();
  ASSERT_EQ(records.as_array().size(), 1u);
  const std::string id = records.as_array()[0].find("id")->as_string();
  EXPECT_EQ(comments.ok_text(),
            R"([{"artifactId":"plan-abc123","comment":"Kürzer","id":")" + id + R"(","project":")" +
                project_ +
                R"(","selector":"p","text":"Absatz","title":"T plan-abc123","version":3}])");
  EXPECT_EQ(velka.call("ai_artifact_comment_remove", json::Value::object({{"id", id}})).ok_text(),
            "null");
  EXPECT_EQ(velka.call("ai_artifact_comments").ok_text(), "[]");

  // A child started now holds none of the server's sockets.
  ASSERT_EQ(velka.call("ai_artifact_reveal", args()).ok_text(), "null");
  EXPECT_EQ(wait_for_text(opener_log()), store_.string() + "/" + kId + " sockets=0\n");

  EXPECT_EQ(velka.close_and_wait().code, 0);
  EXPECT_EQ(velka.plain_lines(), std::vector<std::string>());
  EXPECT_EQ(velka.stderr_text(), "");

  // The next run has a key of its own: the old page address on its port is
  // unknown.
  HeadlessVelka next_run(env(std::nullopt));
  auto later = json::parse(next_run.call("ai_artifact_url", args()).ok_text()).value();
  const std::string later_url = later.find("url")->as_string();
  const uint16_t later_port =
      static_cast<uint16_t>(std::stoi(later_url.substr(17, later_url.find('/', 17) - 17)));
  const std::string old_path = url.substr(url.find('/', 17));
  EXPECT_EQ(raw_exchange(later_port, "GET " + old_path + " HTTP/1.1\r\n\r\n").status(), 404);
  EXPECT_EQ(raw_exchange(later_port,
                         "GET " + later_url.substr(later_url.find('/', 17)) + " HTTP/1.1\r\n\r\n")
                .status(),
            200);
}

TEST_F(AiArtifactCommands, RefusalsAndListing) {
  // 150 artifacts in the store and one that only the project's inbox holds.
  for (int i = 0; i < 150; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "many-%06d", i);
    put_artifact(id, R"([{"n":1,"created":)" + std::to_string(1000 + i) + "}]");
  }
  put(fs::path(project_) / ".velka" / "artifacts" / "inbox-abc123" / "meta.json",
      meta_text("inbox-abc123", R"([{"n":1,"created":999999}])"));
  put(fs::path(project_) / ".velka" / "artifacts" / "inbox-abc123" / "v1.md", "# inbox");

  HeadlessVelka velka(env(std::nullopt));
  register_project(velka);
  const std::string unregistered = (home_.root() / "Elsewhere").string();
  fs::create_directories(unregistered);
  const json::Value refused[] = {
      json::Value::object({{"project", unregistered}}),
      json::Value::object({{"project", unregistered}, {"since", 0}}),
      json::Value::object({{"project", unregistered}, {"id", kId}}),
  };
  for (const char* cmd :
       {"ai_artifact_list", "ai_artifact_changes", "ai_artifact_url", "ai_artifact_reveal"}) {
    const json::Value& a = std::string(cmd) == "ai_artifact_list"      ? refused[0]
                           : std::string(cmd) == "ai_artifact_changes" ? refused[1]
                                                                       : refused[2];
    EXPECT_EQ(velka.call(cmd, a).error(), "Projekt ist nicht in Velka registriert.") << cmd;
  }
  for (const char* since : {"-1", "1.5"}) {
    auto a = json::parse(R"({"project":")" + project_ + R"(","since":)" + since + "}").value();
    EXPECT_TRUE(velka.call("ai_artifact_changes", a)
                    .error()
                    .starts_with("invalid args `since` for command `ai_artifact_changes`: "))
        << since;
  }

  auto listed =
      json::parse(
          velka.call("ai_artifact_list", json::Value::object({{"project", project_}})).ok_text())
          .value();
  ASSERT_EQ(listed.as_array().size(), 100u);
  EXPECT_EQ(listed.as_array()[0].find("id")->as_string(), "inbox-abc123");
  EXPECT_TRUE(fs::exists(store_ / "inbox-abc123" / "meta.json"));

  std::string changes = velka
                            .call("ai_artifact_changes",
                                  json::Value::object({{"project", project_}, {"since", 1148}}))
                            .ok_text();
  EXPECT_EQ(changes,
            R"([{"id":"many-000149","title":"T many-000149","kind":"markdown","version":1,)"
            R"("created":1149},{"id":"inbox-abc123","title":"T inbox-abc123","kind":)"
            R"("markdown","version":1,"created":999999}])");
  EXPECT_EQ(velka.call("ai_artifact_url", args("none-abc123")).error(), "Artifact nicht gefunden.");
}

TEST_F(AiArtifactCommands, RevealAsksTheFileManagerToSelectTheNewestVersion) {
  const fs::path calls = home_.root() / "file-manager.log";
  platform::SpawnOptions options;
  options.argv = {"dbus-run-session", "--",
                  std::string(VELKA_BINARY_DIR) + "/velka_fake_file_manager", calls.string()};
  options.env = {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
  options.stdin_mode = platform::Stdio::kNull;
  options.stderr_mode = platform::Stdio::kInherit;
  auto bus = platform::spawn(options);
  ASSERT_TRUE(bus.has_value()) << bus.error();
  // The fake prints the bus address once it owns the service's name.
  platform::UniqueFd out = bus->take_stdout();
  std::string address;
  for (char c; ::read(out.get(), &c, 1) == 1 && c != '\n';) address.push_back(c);
  ASSERT_FALSE(address.empty());

  {
    HeadlessVelka velka(env(address));
    register_project(velka);
    EXPECT_EQ(velka.call("ai_artifact_reveal", args("none-abc123")).error(),
              "Artifact nicht gefunden.");
    ASSERT_EQ(velka.call("ai_artifact_reveal", args()).ok_text(), "null");
    EXPECT_EQ(slurp(calls), "ShowItems file://" + store_.string() + "/" + kId + "/v3.md\n");
    EXPECT_EQ(velka.close_and_wait().code, 0);
  }
  bus->kill_group();
  EXPECT_FALSE(fs::exists(opener_log()));

  // No bus and no xdg-open: the reason comes back.
  HeadlessVelka velka(env(std::nullopt, false));
  register_project(velka);
  EXPECT_FALSE(velka.call("ai_artifact_reveal", args()).error().empty());
}

}  // namespace
}  // namespace velka::testing
