#pragma once
// The real agent CLIs (the versions pinned in tests/package.json) run inside a
// network namespace that has nothing but loopback, so that nothing they try
// leaves the machine: an outer test makes the namespace and runs an inner,
// disabled test of this same binary there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/port_line.hpp"

namespace velka::testing {

// The version a package.json names: of the dependency when one is given,
// else of the package itself; "" when there is none.
inline std::string package_version(const std::filesystem::path& package_json,
                                   const char* dependency) {
  auto text = platform::read_file(package_json);
  if (!text) return "";
  auto value = json::parse(*text);
  if (!value) return "";
  const json::Value* v = dependency ? value->find("dependencies") : &*value;
  if (v != nullptr && dependency)
    v = v->find(dependency);
  else if (v != nullptr)
    v = v->find("version");
  return v != nullptr && v->is_string() ? v->as_string() : "";
}

struct PinnedCli {
  // Its name in tests/package.json.
  const char* package;
  // The executable scripts/setup installs for it.
  std::filesystem::path program;
};

// Runs the inner test `inner_test` of this binary with `marker`=1 inside a
// network namespace with nothing but loopback; skips when the CLI is not
// installed or no such namespace can be made here.
inline void run_in_private_network(const PinnedCli& cli, const char* inner_test,
                                   const char* marker) {
  namespace fs = std::filesystem;
  const fs::path tests = fs::path(VELKA_SOURCE_DIR) / "tests";
  if (!fs::exists(cli.program)) {
    GTEST_SKIP() << cli.package << " is not installed in tests/node_modules; scripts/setup "
                 << "installs it";
  }
  std::string pinned = package_version(tests / "package.json", cli.package);
  std::string installed =
      package_version(tests / "node_modules" / cli.package / "package.json", nullptr);
  ASSERT_FALSE(pinned.empty());
  ASSERT_EQ(installed, pinned) << "tests/node_modules is not the pinned tree; run scripts/setup";

  std::vector<std::string> unshare = {"unshare", "-n"};
  if (::getuid() != 0) unshare = {"unshare", "-r", "-n"};
  platform::SpawnOptions probe;
  probe.argv = unshare;
  for (const char* a : {"--", "ip", "link", "set", "lo", "up"}) probe.argv.push_back(a);
  auto probed = platform::run_child(probe, "", std::chrono::seconds(20));
  if (!probed || !probed->status.success()) {
    GTEST_SKIP() << "no private network namespace can be made here (unshare -n with ip link set lo "
                    "up failed: "
                 << (probed ? probed->err : probed.error()) << "); the real " << cli.package
                 << " is run only where nothing can leave the machine";
  }

  platform::SpawnOptions inner;
  inner.argv = unshare;
  for (const char* a : {"--", "sh", "-c",
                        "ip link set lo up && exec \"$0\" --gtest_also_run_disabled_tests "
                        "--gtest_filter=\"$1\""}) {
    inner.argv.push_back(a);
  }
  inner.argv.push_back(fs::read_symlink("/proc/self/exe").string());
  inner.argv.push_back(inner_test);
  inner.env[marker] = "1";
  auto ran = platform::run_child(inner, "", std::chrono::seconds(240), 4 << 20);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->status.success()) << ran->out << ran->err;
  EXPECT_NE(ran->out.find("[  PASSED  ] 1 test."), std::string::npos) << ran->out << ran->err;
}

// The names of the network interfaces this process sees.
inline std::vector<std::string> network_interfaces() {
  std::ifstream in("/proc/self/net/dev");
  std::vector<std::string> names;
  std::string line;
  for (int skip = 0; skip < 2 && std::getline(in, line); ++skip) {
  }
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    names.push_back(name);
  }
  return names;
}

// A throwaway root beside the build (a CLI may warn about a home in the
// system's temporary folder) with a project folder "Projekt" and a model
// service of tests/fakes running on loopback. The root goes away and the
// service is killed with it.
struct LoopbackModel {
  LoopbackModel() = default;
  LoopbackModel(const LoopbackModel&) = delete;
  LoopbackModel& operator=(const LoopbackModel&) = delete;
  ~LoopbackModel() {
    server.reset();
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }

  // `name` begins the root's name; `fake` names the service's script, which
  // answers with `answer`.
  void start_model(const std::string& name, const char* fake, const char* answer) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::path(VELKA_BINARY_DIR) / (name + "-XXXXXX")).string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    work = root / "Projekt";
    fs::create_directories(work);

    platform::SpawnOptions model;
    model.argv = {"node", (fs::path(VELKA_SOURCE_DIR) / "tests" / "fakes" / fake).string()};
    model.env["FAKE_MODEL_LOG"] = model_log().string();
    model.env["FAKE_MODEL_ANSWER"] = answer;
    model.stdin_mode = platform::Stdio::kNull;
    model.stderr_mode = platform::Stdio::kInherit;
    auto spawned = platform::spawn(model);
    ASSERT_TRUE(spawned) << spawned.error();
    server.emplace(std::move(*spawned));
    server_out = server->take_stdout();
    port = read_port(server_out).value_or(0);
    ASSERT_NE(port, 0) << "the model service did not start";
  }

  // The root as HOME with its XDG folders, and no key or model service of
  // the host.
  std::map<std::string, std::optional<std::string>> home_env() const {
    return {{"HOME", root.string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_STATE_HOME", (root / "state").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_CACHE_HOME", (root / "cache").string()},
            {"XDG_DOCUMENTS_DIR", (root / "Documents").string()},
            {"OPENAI_API_KEY", std::nullopt},
            {"VELKA_QUORVEN_URL", std::nullopt},
            {"VELKA_QUORVEN_MODEL", std::nullopt}};
  }

  // The requests the model service was sent, one line each.
  std::filesystem::path model_log() const { return root / "model.log"; }

  std::filesystem::path root;
  std::filesystem::path work;
  int port = 0;
  std::optional<platform::Child> server;
  // Kept open for the service's life: it writes its port there.
  platform::UniqueFd server_out;
};

}  // namespace velka::testing
