// mcp_chat_drafts over a drafts folder of 500 files, 25 of them valid drafts
// of the active profile; the rest are passed over (other extensions, too
// large, not JSON, ids that are not the file's name, servers of another
// profile or that break the rules). The listing stops at its 20th draft,
// wherever that lies in the folder's order. The figure is the median of the
// repetitions, in microseconds per call:
//   bench_mcp_drafts --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/ids.hpp"
#include "tools/mcp_drafts.hpp"

namespace {

namespace fs = std::filesystem;

std::string draft(const std::string& id, const std::string& profile, const std::string& name,
                  const std::string& pad) {
  return R"({"id":")" + id + R"(","chat":"t-1","pad":")" + pad +
         R"(","server":{"id":"","profileId":")" + profile + R"(","name":")" + name +
         R"(","transport":"http","url":"https://dns.example/mcp",)"
         R"("projects":["/srv/projekt"],"agents":["codex"]}})";
}

struct Fixture {
  fs::path root;
  velka::tools::McpRegistry registry;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "velka-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    fs::path folder = velka::tools::mcp_drafts_dir(root);
    fs::create_directories(folder);
    registry.data.lock_ignoring_poison()->profiles.active = "default";
    auto write = [&](const std::string& name, const std::string& text) {
      std::ofstream(folder / name, std::ios::binary) << text;
    };
    for (int i = 0; i < 475; ++i) {
      std::string id = velka::uuid_v4();
      switch (i % 5) {
        case 0:
          write(id + ".json", draft(id, "default", "dns", std::string(16'100, 'x')));
          break;
        case 1:
          write(id + ".json", draft(velka::uuid_v4(), "default", "dns", ""));
          break;
        case 2:
          write(id + ".json", draft(id, "arbeit", "dns", ""));
          break;
        case 3:
          write(id + ".json", draft(id, "default", "velka", "").substr(0, 60));
          break;
        default:
          write(id + ".txt", draft(id, "default", "dns", ""));
      }
    }
    for (int i = 0; i < 25; ++i) {
      std::string id = velka::uuid_v4();
      write(id + ".json", draft(id, "default", "dns", ""));
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_McpChatDrafts(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) {
    auto listed = velka::tools::mcp_chat_drafts(fixture.registry, fixture.root);
    if (!listed || listed->size() != 20) state.SkipWithError("not 20 drafts listed");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_McpChatDrafts)->Iterations(1)->Repetitions(50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
