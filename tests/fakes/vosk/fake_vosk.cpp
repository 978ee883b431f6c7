// A stand-in for the Vosk speech library with its eleven functions, for the
// wake-word tests. It hears nothing: a JSON script (VELKA_FAKE_VOSK_SCRIPT)
// says when a grammar recognizer ends an utterance and what each recognizer
// answers, and every call is logged as one tab-separated line
// (VELKA_FAKE_VOSK_LOG) with handles named model1, rec1, rec2, … in creation
// order. The script is read when a model is created while nothing else lives.
//
// Script: {"grammar": [{"atSample": n, "result": …}], "failAtSample": n,
//          "free": [final result, …], "fail": "model" | "grammar" | "free"}
// A result given as a string is handed out as it stands, any other value as
// its JSON text. Every text handed out is overwritten at the next call, as the
// real library may do, so that a caller that keeps the pointer reads garbage.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "json/write.hpp"

namespace {

namespace json = velka::json;

struct GrammarEntry {
  uint64_t at_sample = 0;
  std::string result;
};

struct Script {
  std::vector<GrammarEntry> grammar;
  std::optional<uint64_t> fail_at_sample;
  std::vector<std::string> free_results;
  std::string fail;
};

struct Handle {
  std::string name;
};

struct FakeModel : Handle {};

struct FakeRecognizer : Handle {
  bool grammar = false;
  uint64_t samples = 0;
  std::size_t next_entry = 0;
  std::string result = R"({"text" : ""})";
};

Script g_script;
int g_models = 0;
int g_recognizers = 0;
int g_alive = 0;
std::size_t g_next_free = 0;
// Texts handed out; kept allocated so that a stale pointer stays readable.
std::deque<std::string> g_handed_out;

std::string text_of(const json::Value& value) {
  return value.is_string() ? value.as_string() : json::to_text(value);
}

Script read_script() {
  Script script;
  const char* path = std::getenv("VELKA_FAKE_VOSK_SCRIPT");
  if (path == nullptr || *path == '\0') return script;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  if (!parsed) {
    std::fprintf(stderr, "fake vosk: bad script %s: %s\n", path, parsed.error().c_str());
    return script;
  }
  const json::Value& root = *parsed;
  if (const json::Value* grammar = root.find("grammar"); grammar && grammar->is_array()) {
    for (const json::Value& entry : grammar->as_array()) {
      const json::Value* at = entry.find("atSample");
      const json::Value* result = entry.find("result");
      if (at == nullptr || result == nullptr) continue;
      script.grammar.push_back({at->get_u64().value_or(0), text_of(*result)});
    }
  }
  if (const json::Value* fail_at = root.find("failAtSample"); fail_at && fail_at->is_number()) {
    script.fail_at_sample = fail_at->get_u64();
  }
  if (const json::Value* results = root.find("free"); results && results->is_array()) {
    for (const json::Value& result : results->as_array()) {
      script.free_results.push_back(text_of(result));
    }
  }
  if (const json::Value* fail = root.find("fail"); fail && fail->is_string()) {
    script.fail = fail->as_string();
  }
  return script;
}

// Every call starts here: the text handed out last is overwritten.
void begin_call() {
  if (!g_handed_out.empty()) {
    std::string& last = g_handed_out.back();
    for (char& c : last) c = '#';
  }
}

void log_line(const std::vector<std::string>& fields) {
  const char* path = std::getenv("VELKA_FAKE_VOSK_LOG");
  if (path == nullptr || *path == '\0') return;
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += '\t';
    line += fields[i];
  }
  line += '\n';
  if (std::FILE* out = std::fopen(path, "a")) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fclose(out);
  }
}

std::string rate_text(float rate) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(rate));
  return text;
}

std::string name_of(const void* handle) {
  return handle != nullptr ? static_cast<const Handle*>(handle)->name : "null";
}

const char* hand_out(std::string text) {
  g_handed_out.push_back(std::move(text));
  return g_handed_out.back().c_str();
}

FakeRecognizer* new_recognizer(bool grammar) {
  auto* recognizer = new FakeRecognizer();
  recognizer->name = "rec" + std::to_string(++g_recognizers);
  recognizer->grammar = grammar;
  ++g_alive;
  return recognizer;
}

}  // namespace

extern "C" {

void* vosk_model_new(const char* path) {
  begin_call();
  log_line({"vosk_model_new", path});
  if (g_alive == 0) {
    g_script = read_script();
    g_models = 0;
    g_recognizers = 0;
    g_next_free = 0;
    g_handed_out.clear();
  }
  if (g_script.fail == "model") return nullptr;
  auto* model = new FakeModel();
  model->name = "model" + std::to_string(++g_models);
  ++g_alive;
  return model;
}

void vosk_model_free(void* model) {
  begin_call();
  log_line({"vosk_model_free", name_of(model)});
  if (model == nullptr) return;
  delete static_cast<FakeModel*>(model);
  --g_alive;
}

void* vosk_recognizer_new_grm(void* model, float sample_rate, const char* grammar) {
  begin_call();
  log_line({"vosk_recognizer_new_grm", name_of(model), rate_text(sample_rate), grammar});
  if (g_script.fail == "grammar") return nullptr;
  return new_recognizer(true);
}

void* vosk_recognizer_new(void* model, float sample_rate) {
  begin_call();
  log_line({"vosk_recognizer_new", name_of(model), rate_text(sample_rate)});
  if (g_script.fail == "free") return nullptr;
  return new_recognizer(false);
}

void vosk_recognizer_set_max_alternatives(void* recognizer, int max_alternatives) {
  begin_call();
  log_line({"vosk_recognizer_set_max_alternatives", name_of(recognizer),
            std::to_string(max_alternatives)});
}

void vosk_recognizer_set_words(void* recognizer, int words) {
  begin_call();
  log_line({"vosk_recognizer_set_words", name_of(recognizer), std::to_string(words)});
}

int vosk_recognizer_accept_waveform_s(void* handle, const short* /*data*/, int length) {
  begin_call();
  log_line({"vosk_recognizer_accept_waveform_s", name_of(handle), std::to_string(length)});
  auto* recognizer = static_cast<FakeRecognizer*>(handle);
  if (!recognizer->grammar || length < 0) return 0;
  uint64_t before = recognizer->samples;
  recognizer->samples += static_cast<uint64_t>(length);
  if (g_script.fail_at_sample && before < *g_script.fail_at_sample &&
      recognizer->samples >= *g_script.fail_at_sample) {
    return -1;
  }
  if (recognizer->next_entry < g_script.grammar.size() &&
      recognizer->samples >= g_script.grammar[recognizer->next_entry].at_sample) {
    recognizer->result = g_script.grammar[recognizer->next_entry++].result;
    return 1;
  }
  return 0;
}

const char* vosk_recognizer_result(void* handle) {
  begin_call();
  log_line({"vosk_recognizer_result", name_of(handle)});
  return hand_out(static_cast<FakeRecognizer*>(handle)->result);
}

const char* vosk_recognizer_final_result(void* handle) {
  begin_call();
  log_line({"vosk_recognizer_final_result", name_of(handle)});
  auto* recognizer = static_cast<FakeRecognizer*>(handle);
  if (!recognizer->grammar && g_next_free < g_script.free_results.size()) {
    return hand_out(g_script.free_results[g_next_free++]);
  }
  return hand_out(R"({"text" : ""})");
}

void vosk_recognizer_reset(void* handle) {
  begin_call();
  log_line({"vosk_recognizer_reset", name_of(handle)});
}

void vosk_recognizer_free(void* handle) {
  begin_call();
  log_line({"vosk_recognizer_free", name_of(handle)});
  if (handle == nullptr) return;
  delete static_cast<FakeRecognizer*>(handle);
  --g_alive;
}

}  // extern "C"
