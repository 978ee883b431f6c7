// Resolving a project folder while the Codex CLI's database lists 5,000
// thread folders that all exist. Nothing is cached between calls, so every
// resolution other than the chats folder and the general workspace opens the
// database, reads both queries, canonicalises every folder and merges the
// list.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "codex/codex_projects.hpp"
#include "workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using velka::workspace::Workspace;

constexpr int kThreadFolders = 5000;

struct Fixture {
  fs::path root;
  std::shared_ptr<Workspace> workspace = std::make_shared<Workspace>();
  std::string last_thread_folder;
  std::string registered_folder;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "velka-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    fs::path codex = root / "codex";
    fs::create_directories(codex);
    fs::create_directories(root / "data");
    fs::create_directories(root / "Chats");

    sqlite3* db = nullptr;
    sqlite3_open((codex / "state_5.sqlite").c_str(), &db);
    sqlite3_exec(
        db,
        "CREATE TABLE projects(id INTEGER PRIMARY KEY, name TEXT, position INTEGER);"
        "CREATE TABLE project_roots(project_id INTEGER, path TEXT, position INTEGER);"
        "CREATE TABLE threads(id INTEGER PRIMARY KEY, cwd TEXT, archived INTEGER, source TEXT);"
        "BEGIN;",
        nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO threads(cwd, archived, source) VALUES(?, 0, 'cli')", -1,
                       &insert, nullptr);
    for (int i = 0; i < kThreadFolders; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "project-%04d", i);
      fs::path folder = root / "work" / name;
      fs::create_directories(folder);
      std::string text = folder.string();
      sqlite3_bind_text(insert, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
      if (i == kThreadFolders - 1) last_thread_folder = text;
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    workspace->projects_file = root / "data" / "projects.json";
    workspace->chats_dir = root / "Chats";
    workspace->codex_home = codex;
    registered_folder = (root / "work" / "project-0000").string();
    workspace->projects.lock_ignoring_poison()->push_back({registered_folder, "Registriert"});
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

void resolve(benchmark::State& state, const std::string& cwd) {
  Workspace& workspace = *fixture().workspace;
  for (auto _ : state) {
    auto resolved = velka::workspace::resolve_project(workspace, cwd);
    if (!resolved) state.SkipWithError(resolved.error().c_str());
    benchmark::DoNotOptimize(resolved);
  }
}

void BM_ResolveProject_CodexThreadFolder(benchmark::State& state) {
  resolve(state, fixture().last_thread_folder + "/");
}
BENCHMARK(BM_ResolveProject_CodexThreadFolder)->Unit(benchmark::kMillisecond);

void BM_ResolveProject_RegisteredFolder(benchmark::State& state) {
  resolve(state, fixture().registered_folder);
}
BENCHMARK(BM_ResolveProject_RegisteredFolder)->Unit(benchmark::kMillisecond);

void BM_ResolveProject_UnknownFolder(benchmark::State& state) {
  Workspace& workspace = *fixture().workspace;
  std::string unknown = (fixture().root / "elsewhere").string();
  for (auto _ : state) {
    auto resolved = velka::workspace::resolve_project(workspace, unknown);
    benchmark::DoNotOptimize(resolved);
  }
}
BENCHMARK(BM_ResolveProject_UnknownFolder)->Unit(benchmark::kMillisecond);

void BM_ResolveProject_ChatsFolder(benchmark::State& state) {
  resolve(state, fixture().workspace->chats_dir.string());
}
BENCHMARK(BM_ResolveProject_ChatsFolder)->Unit(benchmark::kMicrosecond);

void BM_ReadCodexProjects(benchmark::State& state) {
  fs::path home = *fixture().workspace->codex_home;
  for (auto _ : state) {
    auto projects = velka::codex::read_codex_projects(home);
    if (!projects || projects->size() != kThreadFolders) state.SkipWithError("wrong list");
    benchmark::DoNotOptimize(projects);
  }
}
BENCHMARK(BM_ReadCodexProjects)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
