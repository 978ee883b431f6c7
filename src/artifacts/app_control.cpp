#include "artifacts/app_control.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include "common/ids.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace velka::artifacts {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMaxRequestBytes = 64'000;
constexpr std::size_t kMaxReplyBytes = 512'000;
constexpr uint64_t kFreshMs = 45'000;
constexpr std::size_t kMaxListed = 20;

constexpr const char* kInvalidIdText = "Ungültige ID";
constexpr const char* kReplyTooLargeText = "Antwort zu groß";

fs::path requests_dir(const fs::path& data_dir) {
  return data_dir / "app-requests";
}

// A text member, or the empty text when it is missing or not text.
std::string text_member(const json::Value& request, std::string_view key) {
  const json::Value* v = request.find(key);
  const std::string* s = v == nullptr ? nullptr : v->get_string();
  return s == nullptr ? std::string() : *s;
}

bool known_agent(std::string_view agent) {
  return agent == "codex" || agent == "claude" || agent == "harness";
}

// The request in `file` named `stem` when it is a valid request; a stale one
// is deleted. Answers only requests that are fresh and acceptable.
std::optional<json::Value> fresh_request(const fs::path& file, const std::string& stem,
                                         workspace::Workspace& workspace, uint64_t now) {
  // A read failure counts as an empty file, which does not parse.
  std::string text = platform::read_file_capped(file, kMaxRequestBytes).value_or(std::string());
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // Answers are found under the lower-case hyphenated id only, so a request
  // named in another form could never be answered; it stays like any bad file.
  std::string id = text_member(*parsed, "id");
  if (id != stem || uuid_lower_hyphenated(id) != id) return std::nullopt;

  const json::Value* created = parsed->find("created");
  uint64_t since = created == nullptr ? 0 : created->get_u64().value_or(0);
  uint64_t age = now > since ? now - since : 0;
  if (age > kFreshMs) {
    std::error_code ignored;
    fs::remove(file, ignored);
    return std::nullopt;
  }
  if (!workspace::resolve_project(workspace, text_member(*parsed, "project"))) return std::nullopt;
  if (!known_agent(text_member(*parsed, "agent"))) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

Result<uint64_t> unix_now_ms() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return fail("second time provided was later than self");
  return static_cast<uint64_t>(duration_cast<milliseconds>(since).count());
}

Result<json::Array> app_control_pending(const fs::path& data_dir, workspace::Workspace& workspace,
                                        const UnixClock& now) {
  const fs::path folder = requests_dir(data_dir);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 && errno == ENOENT) return json::Array{};
  const uint64_t now_ms = VELKA_TRY(now());

  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(platform::os_error_text(ec.value()));
  json::Array listed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& file = it->path();
    if (file.extension() != ".json") continue;
    // The size limit comes from the listing, before the file is opened.
    std::error_code size_ec;
    std::uintmax_t size = it->file_size(size_ec);
    if (size_ec || size > kMaxRequestBytes) continue;
    const std::string stem = file.stem().string();
    auto request = fresh_request(file, stem, workspace, now_ms);
    if (!request) continue;
    // The rename is the hand-over: a request moved away is no longer listed.
    if (!platform::rename_file(file, folder / (stem + ".running"))) continue;
    listed.push_back(std::move(*request));
    if (listed.size() == kMaxListed) break;
  }
  return listed;
}

Result<void> app_control_reply(const Result<fs::path>& data_dir, std::string_view id,
                               const json::Value& result) {
  const std::string name = uuid_lower_hyphenated(id);
  if (name.empty()) return fail(kInvalidIdText);
  const fs::path folder = requests_dir(VELKA_TRY(data_dir));
  const fs::path running = folder / (name + ".running");
  if (!platform::file_exists(running)) return {};
  const std::string text = json::to_text(result);
  if (text.size() > kMaxReplyBytes) return fail(kReplyTooLargeText);
  const fs::path temporary = folder / (name + ".tmp");
  VELKA_TRY(platform::write_file(temporary, text));
  VELKA_TRY(platform::rename_file(temporary, folder / (name + ".reply")));
  VELKA_TRY(platform::remove_file(running));
  return {};
}

}  // namespace velka::artifacts
