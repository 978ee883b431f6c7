// Reading and writing JSON: our reader against RapidJSON's DOM (with UTF-8
// validation and full-precision numbers, the two checks our reader always
// makes) and nlohmann::json on the same texts, a sync page of about 5 MB and a
// number-heavy document; our record reader on the sync page's events; our
// writer against RapidJSON's writer.
#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "json/parse.hpp"
#include "json/record.hpp"
#include "json/write.hpp"

namespace {

using velka::json::Value;

// Takes two 64-bit draws and lays them out as 8-4-4-4-12 hex digits. The literal 4 and a fix the
// version and variant digits, so the result has the shape of a version 4 UUID. The text is 36
// characters plus the terminating null, which fits buf.
std::string hex_id(std::mt19937_64& rng) {
  char buf[40];
  const uint64_t a = rng(), b = rng();
  // Each mask keeps its field within its printed width, since %04x pads but never cuts: the top 32
  // bits of a give 8 digits, its low 16 bits 4, its next 12 bits 3; b gives 3 digits from its low
  // 12 bits and 12 from the 48 above them.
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
  // Built once, on the first call; later calls return the same string. The benchmarks fetch it
  // before their loops, so building it is not timed.
  static const std::string text = [] {
    // The fixed seed gives the same page on every run. Adding, dropping or reordering a draw below
    // changes every value that follows it.
    std::mt19937_64 rng(42);
    const char* kinds[] = {"chat.message", "project.update", "memory.add", "task.update"};
    // Umlauts bring multi-byte UTF-8 into the texts, and the quotes and the line break force
    // escapes, so readers and writers cannot get by on plain ASCII copying.
    const char* words[] = {"Velka", "Projekt",     "Zusammenfassung", "bitte", "prüfen", "Änderung",
                           "Datei", "\"zitiert\"", "Zeile\n",         "ok",    "schön",  "Größe"};
    Value events = Value(velka::json::Array{});
    size_t approx = 0;
    // approx sums the texts of the single events, without the commas between them or the outer
    // object, so the finished page is a little over 5,000,000 bytes.
    for (int64_t i = 0; approx < 5 * 1000 * 1000; ++i) {
      Value payload;
      std::string body;
      // The bound is drawn anew at each check: the first 20 words always come, and at w = 59 the
      // largest bound, 20 + 39, ends the loop. Texts therefore have 20 to 59 words.
      for (int w = 0; w < 20 + static_cast<int>(rng() % 40); ++w) {
        body += words[rng() % std::size(words)];
        body += ' ';
      }
      payload["text"] = body;
      payload["role"] = (i % 2) ? "assistant" : "user";
      payload["createdAt"] = Value(static_cast<uint64_t>(1700000000000ull + i * 1337));
      payload["pinned"] = (i % 7) == 0;
      Value attachments = Value(velka::json::Array{});
      // Also redrawn at each check. The largest bound is 2, so an event has no, one or two
      // attachments.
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
      // Serializes the event just to learn its size, and has to come before the move below empties
      // it.
      approx += velka::json::to_text(event).size();
      events.as_array().push_back(std::move(event));
    }
    return velka::json::to_text(Value::object({{"events", events}, {"cursor", "c-9000"}}));
  }();
  return text;
}

// Measurement series as a monitoring export holds them: per series a few
// names and integers, then long arrays of floats in every magnitude (shortest
// round-trip texts of 1 to 17 digits, exponents, negatives), integers beyond
// the i64 range and counters. About 3 MB.
const std::string& number_document() {
  static const std::string text = [] {
    std::mt19937_64 rng(7);
    // The engine's sequence is fixed by the C++ standard but the distribution's method is not, so
    // another standard library may yield other numbers from the same seed.
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    velka::json::Array series;
    size_t approx = 0;
    for (int s = 0; approx < 3 * 1000 * 1000; ++s) {
      velka::json::Array samples;
      velka::json::Array times;
      velka::json::Array counters;
      for (int i = 0; i < 500; ++i) {
        // The exponent runs from -20 (a draw of 0) to 19 (a draw of 39).
        const double scale = std::pow(10.0, static_cast<int>(rng() % 40) - 20);
        double v = unit(rng) * scale;
        if (rng() % 3 == 0) v = -v;
        // About a fifth of the samples keep at most three decimals: 12.34567 becomes 12.346, and
        // magnitudes below 0.0005 become zero.
        if (rng() % 5 == 0) v = std::round(v * 1000) / 1000;
        samples.emplace_back(v);
        // The series do not overlap in time: the last offset within one is 499 * 997 = 497503,
        // below the step of 500000 to the next.
        times.emplace_back(static_cast<uint64_t>(1700000000000ull + s * 500000 + i * 997));
        // A quarter are small signed counters from -50000 to 49999. The others use the full
        // unsigned 64-bit range, so about half of those exceed the i64 maximum.
        counters.emplace_back(rng() % 4 == 0 ? Value(static_cast<int64_t>(rng() % 100000) - 50000)
                                             : Value(static_cast<uint64_t>(rng())));
      }
      Value entry = Value::object({{"name", "sensor-" + std::to_string(s)},
                                   {"unit", (s % 2) ? "°C" : "kWh"},
                                   {"samples", std::move(samples)},
                                   {"times", std::move(times)},
                                   {"counters", std::move(counters)}});
      approx += velka::json::to_text(entry).size();
      series.push_back(std::move(entry));
    }
    return velka::json::to_text(Value::object({{"series", std::move(series)}, {"version", 3}}));
  }();
  return text;
}

// Maps a benchmark argument to its text: 0 is the sync page, any other number the number document.
// document_name must follow the same mapping or the labels will be wrong. Only the text asked for
// is built.
const std::string& document(int which) {
  return which == 0 ? sync_document() : number_document();
}

const char* document_name(int which) {
  return which == 0 ? "sync_page" : "numbers";
}

void BM_VelkaParse(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  state.SetLabel(document_name(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    // The result dies at the end of each pass, so freeing the tree is timed along with building
    // it.
    auto v = velka::json::parse(text);
    if (!v) state.SkipWithError(v.error().c_str());
    benchmark::DoNotOptimize(v);
  }
  // Turns the time into bytes per second of input text, so the two documents can be compared
  // despite their different sizes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_VelkaParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Without the full-precision flag RapidJSON converts numbers by a faster, less exact method, and
// without the other it does not check the UTF-8; either would make the comparison uneven.
constexpr unsigned kRapidJsonFlags =
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;

void BM_RapidJsonParse(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  state.SetLabel(document_name(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    // A new document for each pass, so its allocations and their release count here as they do for
    // our reader.
    rapidjson::Document d;
    d.Parse<kRapidJsonFlags>(text.data(), text.size());
    if (d.HasParseError()) state.SkipWithError("RapidJSON refused the text");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RapidJsonParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  state.SetLabel(document_name(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    // Needs no error check: nlohmann::json reports a bad text by throwing.
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same events through the record reader (a declaration like the sync
// event's), straight from the text.
struct Event {
  int64_t schema_version = 0;
  std::string event_id;
  std::string project_id;
  std::string kind;
  std::string entity_id;
  std::optional<int64_t> base_version;
  // Stays a generic Value, so this part of each event is still read into a tree rather than into
  // fields.
  Value payload;
};

struct Page {
  std::vector<Event> events;
  std::string cursor;
};

// The pointer only selects the overload; its value is not used. The record is built once, and its
// keys must match those sync_document writes.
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
  const std::string& text = document(static_cast<int>(state.range(0)));
  state.SetLabel(document_name(static_cast<int>(state.range(0))));
  // Parsed once before the loop, so only the writing is timed.
  const Value value = *velka::json::parse(text);
  for (auto _ : state) {
    std::string out = velka::json::to_text(value);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_VelkaWriteCompact)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same value written from a copy: the copy lays the document out afresh,
// in the order it is written in, so the difference to writing the parsed
// value is the cost of how the reader placed it in memory.
void BM_VelkaWriteCopy(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  state.SetLabel(document_name(static_cast<int>(state.range(0))));
  const Value parsed = *velka::json::parse(text);
  // Must stay a copy. Writing parsed itself, or memory taken over from it, would measure the same
  // thing as BM_VelkaWriteCompact.
  const Value value = parsed;
  for (auto _ : state) {
    std::string out = velka::json::to_text(value);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_VelkaWriteCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RapidJsonWrite(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  state.SetLabel(document_name(static_cast<int>(state.range(0))));
  rapidjson::Document d;
  d.Parse<kRapidJsonFlags>(text.data(), text.size());
  for (auto _ : state) {
    // Buffer and writer start empty on each pass, so growing the buffer is timed, as growing the
    // string is in our writer's benchmark.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RapidJsonWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
