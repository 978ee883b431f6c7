// Parsing a sync-like document of about 5 MB: our JSON reader against
// nlohmann::json on the same text, and our record reader on its events.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/write.hpp"

namespace {

using velka::json::Value;

std::string hex_id(std::mt19937_64& rng) {
  char buf[40];
  const uint64_t a = rng(), b = rng();
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-a%03x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>(a & 0xFFFF), static_cast<unsigned>((a >> 16) & 0xFFF),
                static_cast<unsigned>(b & 0xFFF),
                static_cast<unsigned long long>((b >> 12) & 0xFFFFFFFFFFFFull));
  return buf;
}

// A page of sync events as the sync server hands them out: each event has
// the seven fields of a sync event and a nested payload (a chat message with
// text, attachments and usage figures, or a project change).
const std::string& sync_document() {
  static const std::string text = [] {
    std::mt19937_64 rng(42);
    const char* kinds[] = {"chat.message", "project.update", "memory.add", "task.update"};
    const char* words[] = {"Velka", "Projekt",     "Zusammenfassung", "bitte", "prüfen", "Änderung",
                           "Datei", "\"zitiert\"", "Zeile\n",         "ok",    "schön",  "Größe"};
    Value events = Value(velka::json::Array{});
    size_t approx = 0;
    for (int64_t i = 0; approx < 5 * 1000 * 1000; ++i) {
      Value payload;
      std::string body;
      for (int w = 0; w < 20 + static_cast<int>(rng() % 40); ++w) {
        body += words[rng() % std::size(words)];
        body += ' ';
      }
      payload["text"] = body;
      payload["role"] = (i % 2) ? "assistant" : "user";
      payload["createdAt"] = Value(static_cast<uint64_t>(1700000000000ull + i * 1337));
      payload["pinned"] = (i % 7) == 0;
      Value attachments = Value(velka::json::Array{});
      for (int a = 0; a < static_cast<int>(rng() % 3); ++a) {
        attachments.as_array().push_back(
            Value::object({{"name", "bild-" + std::to_string(a) + ".png"},
                           {"size", Value(static_cast<uint64_t>(rng() % 900000))},
                           {"width", 1920},
                           {"height", 1080}}));
      }
      payload["attachments"] = attachments;
      payload["usage"] =
          Value::object({{"inputTokens", Value(static_cast<uint64_t>(rng() % 50000))},
                         {"outputTokens", Value(static_cast<uint64_t>(rng() % 5000))},
                         {"cost", Value(static_cast<double>(rng() % 100000) / 7919.0)},
                         {"model", "gpt-5"}});
      payload["tags"] = Value::array({"sync", "velka", Value(nullptr)});
      Value event = Value::object({
          {"schemaVersion", 1},
          {"eventId", hex_id(rng)},
          {"projectId", hex_id(rng)},
          {"kind", kinds[rng() % std::size(kinds)]},
          {"entityId", hex_id(rng)},
          {"baseVersion", (i % 5) ? Value(i) : Value(nullptr)},
          {"payload", payload},
      });
      approx += velka::json::to_text(event).size();
      events.as_array().push_back(std::move(event));
    }
    return velka::json::to_text(Value::object({{"events", events}, {"cursor", "c-9000"}}));
  }();
  return text;
}

void BM_VelkaParse(benchmark::State& state) {
  const std::string& text = sync_document();
  for (auto _ : state) {
    auto v = velka::json::parse(text);
    if (!v) state.SkipWithError(v.error().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_VelkaParse)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = sync_document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

// The same events through the record reader (a declaration like the sync
// event's), straight from the text.
struct Event {
  int64_t schema_version = 0;
  std::string event_id;
  std::string project_id;
  std::string kind;
  std::string entity_id;
  std::optional<int64_t> base_version;
  Value payload;
};

struct Page {
  std::vector<Event> events;
  std::string cursor;
};

const velka::json::Codec& json_codec(const Event*) {
  static const velka::json::Record<Event> r("Event", {{"schemaVersion", &Event::schema_version},
                                                      {"eventId", &Event::event_id},
                                                      {"projectId", &Event::project_id},
                                                      {"kind", &Event::kind},
                                                      {"entityId", &Event::entity_id},
                                                      {"baseVersion", &Event::base_version},
                                                      {"payload", &Event::payload}});
  return r;
}

const velka::json::Codec& json_codec(const Page*) {
  static const velka::json::Record<Page> r("Page",
                                           {{"events", &Page::events}, {"cursor", &Page::cursor}});
  return r;
}

void BM_VelkaRecordRead(benchmark::State& state) {
  const std::string& text = sync_document();
  for (auto _ : state) {
    auto page = velka::json::from_text<Page>(text);
    if (!page) state.SkipWithError(page.error().c_str());
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_VelkaRecordRead)->Unit(benchmark::kMillisecond);

void BM_VelkaWriteCompact(benchmark::State& state) {
  const Value value = *velka::json::parse(sync_document());
  for (auto _ : state) {
    std::string out = velka::json::to_text(value);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sync_document().size()));
}
BENCHMARK(BM_VelkaWriteCompact)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
