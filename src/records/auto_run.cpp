/*
 * Converts the auto-run switches and the reset journal between maps and file text, and selects one
 * agent's switch within a record. Both file writers share one helper, so their layout and line
 * ending stay alike, while the reply for a single record is written compactly without it.
 */
#include "records/auto_run.hpp"

namespace velka::records {
namespace {

template <class Map>
std::string file_text(const Map& map) {
  std::string text = json::to_text(map, json::Layout::kIndented);
  // The serialised text has no line end of its own; this adds the single one the files finish
  // with.
  text.push_back('\n');
  return text;
}

}  // namespace

const json::Codec& json_codec(const ProviderFlags*) {
  using R = ProviderFlags;
  // Since unknown keys are refused, a new switch needs a row here before any file containing it
  // can be read.
  static const json::Record<R> record("ProviderFlags",
                                      {
                                          {"harness", &R::harness},
                                          {"claude", &R::claude},
                                          {"codex", &R::codex},
                                      },
                                      json::kRefuseUnknownKeys);
  return record;
}

const json::Codec& json_codec(const Provider*) {
  static const json::Enum<Provider> e({
      {Provider::kHarness, "harness"},
      {Provider::kClaude, "claude"},
      {Provider::kCodex, "codex"},
  });
  return e;
}

const json::Codec& json_codec(const Pending*) {
  static const json::Record<Pending> record("Pending", {{"cwd", &Pending::cwd}});
  return record;
}

// The result refers into the caller's `flags`: assigning to it changes that record, and it is
// valid only as long as the record lives.
bool& flag_of(ProviderFlags& flags, Provider provider) {
  switch (provider) {
    case Provider::kHarness:
      return flags.harness;
    case Provider::kClaude:
      return flags.claude;
    case Provider::kCodex:
      // Leaves the switch so that the function ends in a return on every path; a value outside the
      // enumerators also ends up at `codex`.
      break;
  }
  return flags.codex;
}

bool flag_of(const ProviderFlags& flags, Provider provider) {
  // The cast selects the overload above; without it this function would call itself endlessly. The
  // flag is only read and returned by value, so the const record is not changed.
  return flag_of(const_cast<ProviderFlags&>(flags), provider);
}

Result<AutoRunMap> auto_run_from_text(std::string_view text) {
  return json::from_text<AutoRunMap>(text);
}

Result<PendingMap> pending_from_text(std::string_view text) {
  return json::from_text<PendingMap>(text);
}

std::string auto_run_to_text(const AutoRunMap& map) {
  return file_text(map);
}

std::string pending_to_text(const PendingMap& map) {
  return file_text(map);
}

std::string serialize_provider_flags(const ProviderFlags& flags) {
  return json::to_text(flags);
}

Result<Provider> arg_provider(const json::Value& value) {
  return json::from_value<Provider>(value);
}

}  // namespace velka::records
