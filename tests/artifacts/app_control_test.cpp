// App control's request files: the listing with its freshness window against
// a clock of the test's own, the files it leaves alone, the hand-over by
// rename, and the answer files; then both commands through the shell.
#include "artifacts/app_control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/ids.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/command_harness.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "workspace/workspace.hpp"

namespace velka::artifacts {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

constexpr uint64_t kNow = 1'750'000'000'000;

UnixClock at(uint64_t ms) {
  return [ms]() -> Result<uint64_t> { return ms; };
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Pads the request with a member "pad" so that its text has `size` bytes.
std::function<void(json::Value&)> padded_to(std::size_t size) {
  return [size](json::Value& r) {
    r["pad"] = json::Value(std::string());
    r["pad"] = json::Value(std::string(size - json::to_text(r).size(), 'x'));
  };
}

// A registered project P, and the data folder whose app-requests the
// listing reads.
class AppControl : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = *workspace::canonical_folder(home_.root());
    fs::create_directories(base_ / "Chats");
    fs::create_directories(base_ / "P");
    workspace_.projects_file = base_ / "projects.json";
    workspace_.chats_dir = base_ / "Chats";
    auto added = workspace::project_add(workspace_, (base_ / "P").string());
    ASSERT_TRUE(added) << added.error();
    project_ = added->path;
  }

  fs::path data() const { return base_ / "data"; }
  fs::path folder() const { return data() / "app-requests"; }
  fs::path file(const std::string& name) const { return folder() / name; }

  // A valid request of `created`, changed by `change`; written as `<id>.json`
  // unless `name` says otherwise. Gives the file's text.
  std::string put_request(const std::string& id, json::Value created,
                          const std::function<void(json::Value&)>& change = {},
                          const std::string& name = "") {
    json::Value request = json::Value::object({{"id", id},
                                               {"created", std::move(created)},
                                               {"project", project_},
                                               {"agent", "codex"},
                                               {"action", "status"},
                                               {"args", json::Value(json::Object{})}});
    if (change) change(request);
    std::string text = json::to_text(request);
    put(file(name.empty() ? id + ".json" : name), text);
    return text;
  }

  json::Array list(uint64_t now = kNow) {
    auto listed = app_control_pending(data(), workspace_, at(now));
    EXPECT_TRUE(listed) << listed.error();
    return listed ? *listed : json::Array{};
  }

  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.insert(e.path().filename());
    return out;
  }

  static std::vector<std::string> ids(const json::Array& listed) {
    std::vector<std::string> out;
    for (const auto& r : listed) out.push_back(r.find("id")->as_string());
    return out;
  }

  testing::TempHome home_;
  fs::path base_;
  workspace::Workspace workspace_;
  std::string project_;
};

TEST_F(AppControl, WithoutTheFolderNothingIsListedAndNothingIsMade) {
  EXPECT_TRUE(list().empty());
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(AppControl, AClockBefore1970IsTheListingsError) {
  fs::create_directories(folder());
  auto listed = app_control_pending(data(), workspace_, []() -> Result<uint64_t> {
    return fail("second time provided was later than self");
  });
  EXPECT_EQ(listed.error(), "second time provided was later than self");
  EXPECT_TRUE(unix_now_ms());
}

TEST_F(AppControl, FreshRequestsAreHandedOverAndStaleOnesDeleted) {
  struct Row {
    const char* what;
    json::Value created;
    bool listed;
  };
  const std::vector<Row> rows = {
      {"45,000 ms old", json::Value(kNow - 45'000), true},
      {"45,001 ms old", json::Value(kNow - 45'001), false},
      {"in the future", json::Value(kNow + 60'000), true},
      {"missing", json::Value(), false},
      {"negative", json::Value(-5), false},
      {"fractional", json::Value(static_cast<double>(kNow) + 0.5), false},
      {"text", json::Value(std::to_string(kNow)), false},
  };
  std::vector<std::string> fresh;
  std::vector<std::string> texts;
  for (const Row& row : rows) {
    std::string id = uuid_v4();
    texts.push_back(put_request(id, row.created, [&](json::Value& r) {
      if (row.created.is_null()) r.as_object().erase("created");
    }));
    if (row.listed) fresh.push_back(id);
  }
  json::Array listed = list();
  std::vector<std::string> got = ids(listed);
  std::sort(got.begin(), got.end());
  std::sort(fresh.begin(), fresh.end());
  EXPECT_EQ(got, fresh);

  std::set<std::string> expected;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto id = json::parse(texts[i])->find("id")->as_string();
    if (!rows[i].listed) continue;
    expected.insert(id + ".running");
    // Handed over with the same bytes, the whole object passed on.
    EXPECT_EQ(slurp(file(id + ".running")), texts[i]) << rows[i].what;
  }
  EXPECT_EQ(names(), expected);
}

TEST_F(AppControl, FilesThatAreNoValidRequestStayUntouchedAtEveryListing) {
  const std::string capitals = upper(uuid_v4());
  const std::string braced = "{" + uuid_v4() + "}";
  const std::string lower = uuid_v4();
  std::map<std::string, std::string> files;
  std::string id = uuid_v4();
  files[id + ".JSON"] = put_request(id, json::Value(kNow), {}, id + ".JSON");
  id = uuid_v4();
  files[id + ".json"] = put_request(id, json::Value(kNow), padded_to(64'001));
  files[capitals + ".json"] = put_request(capitals, json::Value(kNow));
  files[braced + ".json"] = put_request(braced, json::Value(kNow));
  files[lower + ".json"] = put_request(upper(lower), json::Value(kNow), {}, lower + ".json");
  id = uuid_v4();
  files[id + ".json"] = "{\"id\":\"" + id + "\",";
  put(file(id + ".json"), files[id + ".json"]);
  id = uuid_v4();
  files[id + ".json"] = "[\"" + id + "\"]";
  put(file(id + ".json"), files[id + ".json"]);

  for (uint64_t now : {kNow, kNow + 3'600'000}) {
    EXPECT_TRUE(list(now).empty());
    for (const auto& [name, text] : files) EXPECT_EQ(slurp(file(name)), text) << name;
    EXPECT_EQ(names().size(), files.size());
  }
}

TEST_F(AppControl, ARequestOfExactly64000BytesIsListed) {
  std::string id = uuid_v4();
  std::string text = put_request(id, json::Value(kNow), padded_to(64'000));
  ASSERT_EQ(text.size(), 64'000u);
  EXPECT_EQ(ids(list()), std::vector<std::string>{id});
}

TEST_F(AppControl, AnUnknownProjectOrAgentWaitsUntilStaleAndIsThenDeleted) {
  std::string outside = uuid_v4();
  std::string gemini = uuid_v4();
  std::string text_outside = put_request(outside, json::Value(kNow), [&](json::Value& r) {
    r["project"] = json::Value((base_ / "Fremd").string());
  });
  std::string text_gemini =
      put_request(gemini, json::Value(kNow), [](json::Value& r) { r["agent"] = "gemini"; });
  for (uint64_t now : {kNow, kNow + 45'000}) {
    EXPECT_TRUE(list(now).empty());
    EXPECT_EQ(slurp(file(outside + ".json")), text_outside);
    EXPECT_EQ(slurp(file(gemini + ".json")), text_gemini);
  }
  EXPECT_TRUE(list(kNow + 45'001).empty());
  EXPECT_TRUE(names().empty());
}

TEST_F(AppControl, TwentyFiveRequestsGoOutAsTwentyThenFive) {
  std::map<std::string, std::string> texts;
  for (int i = 0; i < 25; ++i) {
    std::string id = uuid_v4();
    texts[id] = put_request(id, json::Value(kNow - i), [i](json::Value& r) {
      r["action"] = "chat_read";
      r["args"] = json::Value::object({{"threadId", "t-" + std::to_string(i)}});
      r["extra"] = json::Value::array({1.5, nullptr, "x"});
    });
  }
  json::Array first = list();
  json::Array second = list();
  EXPECT_EQ(first.size(), 20u);
  EXPECT_EQ(second.size(), 5u);
  EXPECT_TRUE(list().empty());
  for (const json::Array* batch : {&first, &second}) {
    for (const json::Value& request : *batch) {
      const std::string& id = request.find("id")->as_string();
      ASSERT_TRUE(texts.contains(id));
      EXPECT_EQ(json::to_text(request), texts[id]);
      EXPECT_EQ(slurp(file(id + ".running")), texts[id]);
      EXPECT_FALSE(fs::exists(file(id + ".json")));
    }
  }
}

TEST_F(AppControl, AnswersAreStoredOnlyForOutstandingRequests) {
  const std::string id = uuid_v4();
  fs::create_directories(folder());

  // A bad id is refused before the data folder counts.
  for (const char* bad : {"", "x", "0b5e8f6a-1c2d-4e3f-8a9b-0c1d2e3f4a5",
                          "URN:UUID:"
                          "0b5e8f6a-1c2d-4e3f-8a9b-0c1d2e3f4a5b"}) {
    EXPECT_EQ(app_control_reply(Result<fs::path>(fail("kein Ordner")), bad, json::Value()).error(),
              "Ungültige ID")
        << bad;
  }
  // Nothing outstanding: no answer file, no error.
  EXPECT_TRUE(app_control_reply(data(), id, json::Value::object({{"value", 1}})));
  EXPECT_TRUE(names().empty());

  put(file(id + ".running"), "{}");
  std::string big(512'001 - 2, 'x');
  EXPECT_EQ(app_control_reply(data(), id, json::Value(big)).error(), "Antwort zu groß");
  EXPECT_EQ(names(), (std::set<std::string>{id + ".running"}));

  // Any usual form of the id finds the lower-case file; the answer is compact.
  json::Value answer = json::Value::object(
      {{"value", json::Value::object({{"b", json::Value::array({1, 2})}, {"a", "ä"}})}});
  EXPECT_TRUE(app_control_reply(data(), "{" + upper(id) + "}", answer));
  EXPECT_EQ(names(), (std::set<std::string>{id + ".reply"}));
  EXPECT_EQ(slurp(file(id + ".reply")), "{\"value\":{\"a\":\"ä\",\"b\":[1,2]}}");

  // Exactly 512,000 bytes are still an answer, and replace an earlier one.
  put(file(id + ".running"), "{}");
  EXPECT_TRUE(app_control_reply(data(), id, json::Value(std::string(512'000 - 2, 'y'))));
  EXPECT_EQ(slurp(file(id + ".reply")).size(), 512'000u);
  EXPECT_EQ(names(), (std::set<std::string>{id + ".reply"}));
}

TEST_F(AppControl, AFailedStepLeavesTheStepsBeforeItDone) {
  const std::string id = uuid_v4();
  put(file(id + ".running"), "{}");
  fs::create_directories(file(id + ".reply") / "inside");
  auto stored = app_control_reply(data(), id, json::Value(true));
  EXPECT_FALSE(stored);
  EXPECT_EQ(slurp(file(id + ".tmp")), "true");
  EXPECT_TRUE(fs::exists(file(id + ".running")));
}

// Both commands through the shell, on the active data folder of a throwaway
// home and the real clock.
TEST(AppControlCommands, ListAndAnswerInTheActiveDataFolder) {
  testing::TempHome home;
  testing::ScopedEnv env(home.env());
  auto app = testing::make_test_app();
  auto workspace = std::make_shared<workspace::Workspace>();
  fs::create_directories(home.root() / "Chats");
  workspace->chats_dir = *workspace::canonical_folder(home.root() / "Chats");
  workspace->projects_file = home.root() / "projects.json";
  app->manage(workspace);

  EXPECT_EQ(testing::call(*app, "app_control_pending").text, "[]");
  const std::string id = uuid_v4();
  json::Value request = json::Value::object({{"id", id},
                                             {"created", now_epoch_ms()},
                                             {"project", workspace->chats_dir.string()},
                                             {"agent", "harness"},
                                             {"action", "status"}});
  const fs::path folder = home.app_dir() / "app-requests";
  put(folder / (id + ".json"), json::to_text(request));
  auto listed = testing::call(*app, "app_control_pending");
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_EQ(listed.text, "[" + json::to_text(request) + "]");

  auto bad = testing::call(*app, "app_control_reply", R"({"id":"nein","result":null})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text, "Ungültige ID");
  auto answered = testing::call(*app, "app_control_reply",
                                R"({"id":")" + id + R"(","result":{"value":{"ok":true}}})");
  ASSERT_TRUE(answered.ok) << answered.text;
  EXPECT_EQ(answered.text, "null");
  EXPECT_EQ(slurp(folder / (id + ".reply")), R"({"value":{"ok":true}})");
  EXPECT_FALSE(fs::exists(folder / (id + ".running")));
}

}  // namespace
}  // namespace velka::artifacts
