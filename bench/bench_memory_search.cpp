// memory_search, which every agent turn runs before it starts, over a
// memory.sqlite of 50,000 entries: 10,000 personal ones and 40,000 of projects.
// Spread: 20 projects of 2,000 entries each; one project: all 40,000 in the
// project the prompt is in, the worst case for the full-text query.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "memory/memory_block.hpp"
#include "memory/memory_store.hpp"

namespace {

namespace fs = std::filesystem;
using velka::memory::MemoryStore;

constexpr int kEntries = 50000;
// The first 10,000 of the 50,000 entries are personal; the remaining 40,000 are shared out among
// the projects.
constexpr int kPersonal = 10000;

constexpr const char* kWords[] = {
    "Projekt", "Build",   "Tests",    "die",    "der",     "und",     "App",     "Web",
    "Server",  "Ninja",   "CMake",    "Kaffee", "Antwort", "knapp",   "Deutsch", "Datei",
    "Ordner",  "Schema",  "Version",  "Nutzer", "immer",   "niemals", "bitte",   "prüfe",
    "Fehler",  "Release", "Branch",   "Commit", "Review",  "Sprache", "Stimme",  "Termin",
    "Bericht", "Kunde",   "Rechnung", "Backup", "Linux",   "Docker",  "Python",  "Rust",
    "Vite",    "React",   "Seite",    "Farbe",  "dunkel",  "hell",    "schnell", "langsam"};
// Derived from the array, so words can be added without touching a count, though that changes
// every generated text.
constexpr int kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// A small linear congruential generator: the same file on every run.
struct Lcg {
  uint64_t state = 42;
  uint32_t next() {
    // Relies on unsigned arithmetic wrapping at 64 bits.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Drops the low bits, which repeat after short periods in a generator of this kind. The 31
    // bits left also fit a non-negative int.
    return static_cast<uint32_t>(state >> 33);
  }
};

// Deals the entries out in turn: with 20 projects, entry 10000 goes to p0 and 10001 to p1, which
// makes 2,000 each; with one project every entry goes to p0.
std::string project_of(int index, int projects) {
  return "/home/nutzer/Projekte/p" + std::to_string(index % projects);
}

struct Fixture {
  fs::path root;
  std::shared_ptr<MemoryStore> store;

  explicit Fixture(int projects) {
    std::string tmpl = (fs::temp_directory_path() / "velka-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    store = *velka::memory::open_memory_store(root / "memory.sqlite");
    auto db = store->db.lock_ignoring_poison();
    (void)db->execute_batch("BEGIN");
    // Prepared once and reused for all rows. Parameter ?4 fills both time columns, so each entry
    // is created and updated at the same moment.
    auto insert = *db->prepare(
        "INSERT INTO memory_entries(scope,project,text,source,status,created_at,updated_at) "
        "VALUES(?1,?2,?3,'Nutzer in Velka','active',?4,?4)");
    Lcg random;
    for (int i = 0; i < kEntries; ++i) {
      // The times rise by one per index, so the personal entries are the oldest in the store.
      bool personal = i < kPersonal;
      std::string text;
      // Between 8 and 20 words: the draw modulo 13 adds 0 to 12.
      int words = 8 + static_cast<int>(random.next() % 13);
      for (int w = 0; w < words; ++w) {
        if (w > 0) text += ' ';
        text += kWords[random.next() % kWordCount];
      }
      std::string project = personal ? std::string() : project_of(i, projects);
      (void)insert.bind_all(
          {personal ? "personal" : "project",
           personal ? velka::platform::SqlValue(nullptr) : velka::platform::SqlValue(project), text,
           1700000000 + i});
      (void)insert.step();
      // SQLite needs a stepped statement reset before new values can be bound to it.
      insert.reset();
    }
    (void)db->execute_batch("COMMIT");
  }
  ~Fixture() {
    // Lets go of the store before its folder is deleted.
    store.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Each store is built when first asked for and then kept, so a run that needs only one does not
// fill the other. Benchmarks share them and must not change their contents. Any number but 1 gives
// the store with 20 projects.
Fixture& fixture(int projects) {
  if (projects == 1) {
    static Fixture one(1);
    return one;
  }
  static Fixture spread(20);
  return spread;
}

constexpr const char* kPrompts[] = {
    "Baue die Web-App neu und prüfe die Tests, bitte schnell",  // eight terms, common words
    "ok, go",                                                   // no term
    "Wie heißt der Zug nach Görlitz",                           // terms that match nothing
};

// state.range(0): projects (20 or 1); state.range(1): the prompt.
void BM_MemorySearch(benchmark::State& state) {
  // Filling the store happens here, before the loop, and so is not timed.
  auto& f = fixture(static_cast<int>(state.range(0)));
  // Index 0 gives p0, which has entries in both stores: 2,000 in the spread one and 40,000 in the
  // other.
  std::string project = project_of(0, static_cast<int>(state.range(0)));
  const char* prompt = kPrompts[state.range(1)];
  size_t found = 0;
  for (auto _ : state) {
    auto entries =
        velka::memory::memory_search(*f.store, project, prompt, velka::memory::kMemoryBlockBudget);
    if (!entries) {
      state.SkipWithError(entries.error().c_str());
      break;
    }
    // Kept for the counter below, which shows beside the time how many entries the prompt brought
    // back.
    found = entries->size();
    benchmark::DoNotOptimize(entries);
  }
  state.counters["entries"] = static_cast<double>(found);
}
// Runs both stores with each of the three prompts, six combinations in all.
BENCHMARK(BM_MemorySearch)->ArgsProduct({{20, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// The whole block an agent turn asks for.
void BM_MemoryContextBlock(benchmark::State& state) {
  // Uses the same spread store as BM_MemorySearch and its first prompt, so the two times can be
  // set side by side.
  auto& f = fixture(20);
  std::string project = project_of(0, 20);
  for (auto _ : state) {
    auto block = velka::memory::memory_context_block(*f.store, project, kPrompts[0],
                                                     velka::memory::kMemoryBlockBudget);
    if (!block) {
      state.SkipWithError(block.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_MemoryContextBlock)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
