#include "artifacts/artifact_documents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "artifacts/artifact_store.hpp"
#include "artifacts/artifacts_dir.hpp"
#include "common/ids.hpp"
#include "common/utf8.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"
#include "records/artifact_pages.hpp"
#include "sync/shared_sync.hpp"

namespace velka::artifacts {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTitleLimit = 120;
constexpr std::size_t kContentLimit = 2097152;
constexpr std::size_t kDataLimit = 262144;
// meta.json keeps version numbers as 32-bit unsigned integers; a larger one
// would make the whole record unreadable.
constexpr uint64_t kLargestVersion = UINT32_MAX;

constexpr std::string_view kVersionsInvalid = "Artifact-Versionen ungültig.";

const std::string* text_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  return member ? member->get_string() : nullptr;
}

// Creates the version file `v<n>.<extension>` with the content under the
// first free number from `n` on. The name is created exclusively and never
// through a link: anything already there, a dangling link too, counts as
// taken. Answers the number used.
Result<uint64_t> write_new_version(const fs::path& folder, uint64_t n, std::string_view extension,
                                   std::string_view content) {
  for (;; ++n) {
    if (n > kLargestVersion) return fail(std::string(kVersionsInvalid));
    const fs::path path = folder / ("v" + std::to_string(n) + "." + std::string(extension));
    platform::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return fail(platform::last_os_error_text());
    }
    auto written = platform::write_all(fd.get(), content);
    if (written && ::fsync(fd.get()) != 0) written = fail(platform::last_os_error_text());
    if (!written) {
      fd.reset();
      platform::remove_file(path);
      return fail(std::move(written).error());
    }
    return n;
  }
}

Result<void> apply_artifact(const fs::path& folder, std::string_view id,
                            const json::Value& remote) {
  const std::string* title = text_member(remote, "title");
  if (!title || title->empty() || count_scalars(*title) > kTitleLimit) {
    return fail("Ungültiger Artifact-Titel.");
  }
  const std::string* kind = text_member(remote, "kind");
  auto known_kind = kind ? json::from_value<records::ArtifactKind>(json::Value(*kind))
                         : Result<records::ArtifactKind>(fail(""));
  if (!known_kind) return fail("Ungültige Artifact-Art.");
  const std::string_view extension = records::artifact_kind_extension(*known_kind);
  const std::string* content = text_member(remote, "content");
  if (!content || content->size() > kContentLimit) return fail("Ungültiger Artifact-Inhalt.");

  const fs::path meta_path = folder / "meta.json";
  json::Value record;
  if (platform::file_exists(meta_path)) {
    const std::string text = VELKA_TRY(platform::read_file(meta_path));
    record = VELKA_TRY(json::parse(text));
  } else {
    record = json::Value::object({{"id", id}, {"versions", json::Array{}}});
  }
  if (const json::Value* stored = record.find("kind"); stored && *stored != json::Value(*kind)) {
    return fail("Die Art eines bestehenden Artifacts darf nicht wechseln.");
  }
  const json::Value* versions = record.find("versions");
  if (!versions || !versions->is_array()) return fail(std::string(kVersionsInvalid));
  const auto highest = highest_version_number(versions->as_array());
  if (highest && *highest >= kLargestVersion) return fail(std::string(kVersionsInvalid));

  const uint64_t first = highest ? *highest + 1 : 1;
  const uint64_t n = VELKA_TRY(write_new_version(folder, first, extension, *content));
  record["versions"].as_array().push_back(
      json::Value::object({{"n", n},
                           {"created", static_cast<uint64_t>(std::max<int64_t>(now_epoch_ms(), 0))},
                           {"note", "Vom Sync-Server übernommen"}}));
  record["title"] = *title;
  record["kind"] = *kind;
  record["scope"] = "global";
  record["originProject"] = nullptr;
  return replace_file_atomically(meta_path, record);
}

Result<void> apply_state(const fs::path& folder, const json::Value& remote) {
  const json::Value* data = remote.find("data");
  if (!data) return fail("Artifact-Daten fehlen.");
  if (json::to_text(*data).size() > kDataLimit) return fail("Artifact-Daten zu groß.");
  const json::Value current = VELKA_TRY(read_artifact_state(folder));
  const json::Value* stored = current.find("revision");
  const std::optional<uint64_t> revision = stored ? stored->get_u64() : std::nullopt;
  // The largest revision has no successor; it starts again like a missing one.
  const uint64_t next = revision && *revision < UINT64_MAX ? *revision + 1 : 1;
  return replace_file_atomically(folder / "state.json",
                                 json::Value::object({{"data", *data}, {"revision", next}}));
}

}  // namespace

std::optional<uint64_t> highest_version_number(const json::Array& values) {
  std::optional<uint64_t> highest;
  for (const json::Value& value : values) {
    const json::Value* n = value.find("n");
    const std::optional<uint64_t> number = n ? n->get_u64() : std::nullopt;
    if (number && (!highest || *number > *highest)) highest = number;
  }
  return highest;
}

Result<std::optional<json::Value>> local_artifact_document(const fs::path& data_dir,
                                                           std::string_view kind,
                                                           std::string_view id) {
  const fs::path folder = artifacts_dir(data_dir) / id;
  if (kind == "artifact-state") {
    struct stat st {};
    if (::stat((folder / "state.json").c_str(), &st) != 0) return std::optional<json::Value>();
    const json::Value state = VELKA_TRY(read_artifact_state(folder));
    const json::Value* data = state.find("data");
    return std::optional<json::Value>(
        json::Value::object({{"data", data ? *data : json::Value()}}));
  }
  const records::Meta meta = VELKA_TRY(load_artifact_meta(data_dir.string(), id));
  const uint32_t newest = std::ranges::max(meta.versions, {}, &records::Version::n).n;
  const fs::path file = VELKA_TRY(artifact_version_path(data_dir.string(), meta, newest));
  std::string content = VELKA_TRY(platform::read_text_file(file));
  return std::optional<json::Value>(
      json::Value::object({{"title", meta.title},
                           {"kind", records::artifact_kind_text(meta.kind)},
                           {"content", std::move(content)}}));
}

Result<std::optional<json::Value>> shared_artifact_document(const fs::path& data_dir,
                                                            std::string_view kind,
                                                            std::string_view id) {
  if (!is_valid_artifact_id(id)) return fail("Ungültige Artifact-ID.");
  const fs::path folder = artifacts_dir(data_dir) / id;
  if (!platform::regular_file_exists(folder / "meta.json")) return std::optional<json::Value>();
  const ArtifactLock lock = VELKA_TRY(lock_artifact(folder));
  return local_artifact_document(data_dir, kind, id);
}

std::vector<std::string> global_artifact_ids(const fs::path& data_dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(artifacts_dir(data_dir), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // A name that is not valid text fails the id check once its bytes are
    // replaced.
    std::string id = utf8_lossy(it->path().filename().string());
    if (!is_valid_artifact_id(id)) continue;
    auto meta = load_artifact_meta(data_dir.string(), id);
    if (meta && meta->scope == "global") ids.push_back(std::move(id));
  }
  return ids;
}

Result<bool> apply_artifact_document(const fs::path& data_dir, std::string_view kind,
                                     std::string_view id, const json::Value& remote,
                                     const std::optional<json::Value>& expected) {
  if (!is_valid_artifact_id(id)) return fail("Ungültige Artifact-ID.");
  const fs::path folder = artifacts_dir(data_dir) / id;
  VELKA_TRY(platform::create_dirs(folder));
  const ArtifactLock lock = VELKA_TRY(lock_artifact(folder));
  std::optional<json::Value> current;
  if (platform::regular_file_exists(folder / "meta.json")) {
    current = VELKA_TRY(local_artifact_document(data_dir, kind, id));
  }
  if (!sync::documents_equal(current, expected)) return false;
  if (kind == "artifact-state") {
    VELKA_TRY(apply_state(folder, remote));
  } else {
    VELKA_TRY(apply_artifact(folder, id, remote));
  }
  return true;
}

}  // namespace velka::artifacts
