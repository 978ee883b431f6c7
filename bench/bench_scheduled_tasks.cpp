// The two task commands the scheduler calls on every tick, with 1,000 tasks of
// the active profile in scheduled-tasks.sqlite: the listing, and a claim that
// hands a due task out (the clock moves one interval on per call, so each
// claim finds the task due again and writes it). Each call opens and closes
// its own connection, as the commands do.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "agents/scheduled_tasks.hpp"

namespace {

namespace fs = std::filesystem;
using velka::agents::TaskEnv;
using velka::records::Task;

constexpr int kTasks = 1000;
constexpr uint64_t kIntervalMs = 5 * 60000;

struct Fixture {
  fs::path root;
  uint64_t now = 0;
  TaskEnv env;
  std::string claimed_id;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "velka-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    fs::create_directories(root / "project");
    env.data_dir = [this]() -> velka::Result<fs::path> { return root; };
    env.profile_id = []() -> velka::Result<std::string> { return std::string("default"); };
    env.check_project = [](std::string_view) -> velka::Result<void> { return {}; };
    env.now_ms = [this] { return now; };
    for (int i = 0; i < kTasks; ++i) {
      Task task;
      task.name = "Aufgabe " + std::to_string(i);
      task.prompt = "Fasse die Änderungen des Tages zusammen und nenne offene Punkte.";
      task.cwd = (root / "project").string();
      task.agent = i % 3 == 0 ? "codex" : (i % 3 == 1 ? "claude" : "harness");
      task.provider = task.agent == "harness" ? "orx" : "";
      task.model = task.agent == "harness" ? "deepseek" : "";
      task.interval_minutes = 5;
      task.next_run = 1700000000000 + static_cast<uint64_t>(i) * 60000;
      task.enabled = true;
      auto saved = velka::agents::scheduled_task_save(env, task);
      if (!saved) throw std::runtime_error(saved.error());
      if (i == kTasks / 2) claimed_id = saved->id;
    }
    now = 1700000000000 + kTasks * 60000;
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ListTasks(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto tasks = velka::agents::scheduled_task_list(f.env);
    if (!tasks || tasks->size() != kTasks) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(tasks);
  }
}
BENCHMARK(BM_ListTasks)->Unit(benchmark::kMicrosecond)->Repetitions(5);

void BM_ClaimDueTask(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    f.now += kIntervalMs;
    auto claimed = velka::agents::scheduled_task_claim(f.env, f.claimed_id);
    if (!claimed || !*claimed) state.SkipWithError("claim failed");
    benchmark::DoNotOptimize(claimed);
  }
}
BENCHMARK(BM_ClaimDueTask)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
