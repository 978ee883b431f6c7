/*
 * Checks artifact ids, reads an artifact's metadata and state with size limits, and copies a
 * project's own artifacts into the store. A state write takes the artifact's lock folder, reads
 * the stored revision again, compares it with the caller's, and only then replaces the file.
 * Replacement goes through a synced temporary file and a rename, so readers need no lock. The
 * import builds each copy in a staging folder inside the store and renames it into place, and an
 * artifact already there wins.
 */
#include "artifacts/artifact_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "artifacts/artifacts_dir.hpp"
#include "common/ids.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace velka::artifacts {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMetaLimit = 65536;
// The data limit plus 1024 bytes for the object around it. With compact text the wrapper and a
// 20-digit revision need about 41 bytes, so data of exactly 262144 bytes can still be read back.
constexpr std::size_t kStateLimit = 263168;
constexpr std::size_t kDataLimit = 262144;
constexpr std::size_t kTitleLimit = 120;

constexpr std::string_view kNotFound = "Artifact nicht gefunden.";
constexpr std::string_view kDamaged = "Artifact ist beschädigt.";
constexpr std::string_view kTooLarge = "Artifact-Daten sind zu groß.";

bool slug_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}
bool suffix_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Unicode scalar values of a UTF-8 text (the reader has checked it).
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character and are skipped: "ß" is C3 9F and counts as 1.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The folder's own entry flushed, so that a rename inside it is durable.
void sync_folder(const fs::path& folder) {
  // A failure is not reported: the rename has already taken effect, only its durability is in
  // question.
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// Whether anything (a link too) exists at the path.
bool anything_at(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link also counts as occupying the name.
  return ::lstat(path.c_str(), &st) == 0;
}

// What an artifact without state.json answers. The first writer must therefore send
// expectedRevision 0, and its data is stored as revision 1.
json::Value empty_state() {
  return json::Value::object({{"data", nullptr}, {"revision", 0}});
}

// Copies the regular files of one artifact folder into the staging folder and
// marks its meta.json as belonging to the project.
Result<void> stage_artifact(const fs::path& from, const fs::path& staging,
                            const std::string& project) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return fail(platform::os_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(platform::os_error_text(ec.value()));
    const fs::path& source = it->path();
    // symlink_status looks at the entry itself, so links and subfolders are left out, among them a
    // `.lock` folder held in the source.
    if (!fs::is_regular_file(fs::symlink_status(source, ec))) continue;
    fs::copy_file(source, staging / source.filename(), ec);
    if (ec) return fail(platform::os_error_text(ec.value()));
  }
  // A failed increment turns the iterator into the end iterator and ends the loop with `ec` set,
  // so without this check a partial copy would pass as complete.
  if (ec) return fail(platform::os_error_text(ec.value()));

  const fs::path meta_path = staging / "meta.json";
  auto text = platform::read_file(meta_path);
  // A missing or unparsable meta.json does not stop the import; the copy goes in unmarked.
  if (!text) return {};
  auto meta = json::parse(*text);
  if (!meta || !meta->is_object()) return {};
  json::Object& object = meta->as_object();
  // Values already present are kept; only absent keys are filled in.
  if (!object.contains("scope")) object["scope"] = "once";
  if (!object.contains("originProject")) object["originProject"] = project;
  return replace_file_atomically(meta_path, *meta);
}

}  // namespace

bool is_valid_artifact_id(std::string_view id) {
  // The last hyphen separates the suffix, since the slug may hold hyphens itself: "my-plan-a1b2c3"
  // gives "my-plan" and "a1b2c3". Neither part admits '/' or '.', so an accepted id is a single
  // path component.
  auto hyphen = id.rfind('-');
  if (hyphen == std::string_view::npos) return false;
  std::string_view slug = id.substr(0, hyphen);
  std::string_view suffix = id.substr(hyphen + 1);
  if (slug.empty() || slug.size() > 40 || suffix.size() != 6) return false;
  for (char c : slug) {
    if (!slug_char(c)) return false;
  }
  for (char c : suffix) {
    if (!suffix_char(c)) return false;
  }
  return true;
}

bool same_path_components(std::string_view a, std::string_view b) {
  // Cuts the next real component off the front of `rest`. "/a//b/./" and "/a/b" both yield a, then
  // b, then none; ".." is not resolved but compared like a name.
  auto next = [](std::string_view& rest) -> std::optional<std::string_view> {
    while (!rest.empty()) {
      auto slash = rest.find('/');
      std::string_view part = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (!part.empty() && part != ".") return part;
    }
    return std::nullopt;
  };
  // An absolute path and a relative one never name the same folder.
  if (a.starts_with('/') != b.starts_with('/')) return false;
  for (;;) {
    auto x = next(a);
    auto y = next(b);
    if (x != y) return false;
    if (!x) return true;
  }
}

Result<records::Meta> load_artifact_meta(std::string_view project, std::string_view id) {
  if (!is_valid_artifact_id(id)) return fail(std::string(kNotFound));
  const fs::path path = artifacts_dir(fs::path(project)) / id / "meta.json";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(std::string(kNotFound));
  // Refuses an oversized file before reading any of it.
  if (static_cast<std::size_t>(st.st_size) > kMetaLimit) return fail(std::string(kDamaged));
  // The file may have grown since: the read stops one byte past the limit.
  auto text = platform::read_file_capped(path, kMetaLimit);
  if (!text) return fail(std::string(kNotFound));
  if (text->size() > kMetaLimit) return fail(std::string(kDamaged));
  auto meta = records::meta_from_text(*text);
  // The id inside the file must match the folder it was loaded from. The title limit counts
  // characters, not bytes.
  if (!meta || meta->id != id || meta->versions.empty() || char_count(meta->title) > kTitleLimit) {
    return fail(std::string(kDamaged));
  }
  return meta;
}

ArtifactLock::~ArtifactLock() {
  // A moved-from lock has an empty path, so only the final holder removes the folder.
  if (!path_.empty()) ::rmdir(path_.c_str());
}

Result<ArtifactLock> lock_artifact(const fs::path& folder, std::chrono::milliseconds wait) {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  const fs::path lock = folder / ".lock";
  for (;;) {
    // mkdir either creates the folder or fails with EEXIST, so of several writers trying at once
    // just one gets the lock. Any other error, such as a missing artifact folder, ends the wait at
    // once.
    if (::mkdir(lock.c_str(), 0700) == 0) return ArtifactLock(lock);
    if (errno != EEXIST) return fail(platform::last_os_error_text());
    struct stat st {};
    // The holder may release the lock between mkdir and stat; the failed stat is then ignored and
    // the next round tries again.
    if (::stat(lock.c_str(), &st) == 0) {
      const auto modified = system_clock::time_point(duration_cast<system_clock::duration>(
          seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
      if (system_clock::now() - modified > seconds(10)) ::rmdir(lock.c_str());
    }
    // Tested after the attempt, so even a wait of zero tries once.
    if (steady_clock::now() - start > wait) {
      return fail("Artifact wird gerade geändert. Bitte erneut versuchen.");
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
}

Result<json::Value> read_artifact_state(const fs::path& folder) {
  const fs::path path = folder / "state.json";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return empty_state();
  // Capped, so that a file that grew beyond the limit is never read whole.
  auto text = VELKA_TRY(platform::read_file_capped(path, kStateLimit));
  if (text.size() > kStateLimit) return fail(std::string(kTooLarge));
  return json::parse(text);
}

Result<json::Value> write_artifact_state(const fs::path& folder, const json::Value& body,
                                         std::chrono::milliseconds lock_wait) {
  const json::Value* expected_value = body.find("expectedRevision");
  // The body is checked in full before the lock is taken, so a malformed request never holds up
  // other writers.
  std::optional<uint64_t> expected =
      expected_value ? expected_value->get_u64() : std::optional<uint64_t>();
  // The largest revision has no successor to store.
  if (!expected || *expected == UINT64_MAX) return fail("Versionsstand fehlt.");
  const json::Value* data = body.find("data");
  if (!data) return fail("Daten fehlen.");
  if (json::to_text(*data).size() > kDataLimit) return fail(std::string(kTooLarge));

  // Held until the function returns, which makes reading, comparing and replacing one step among
  // writers that use the lock.
  auto lock = VELKA_TRY(lock_artifact(folder, lock_wait));
  auto stored = VELKA_TRY(read_artifact_state(folder));
  const json::Value* revision = stored.find("revision");
  // With revision 4 stored and two bodies expecting 4, the first stores 5 and the second then
  // reads 5 and gets "conflict". A stored revision that is no unsigned number conflicts too.
  if (!revision || revision->get_u64() != expected) return fail("conflict");
  json::Value state = json::Value::object({{"data", *data}, {"revision", *expected + 1}});
  VELKA_TRY(replace_file_atomically(folder / "state.json", state));
  return state;
}

Result<void> replace_file_atomically(const fs::path& target, const json::Value& value) {
  const fs::path name = target.filename();
  const std::string stem = name.has_extension() ? name.stem().string() : name.string();
  // meta.json is written as meta.<uuid>.tmp in the same folder, because rename cannot cross file
  // systems. The uuid keeps concurrent writers off each other's file.
  const fs::path temp = target.parent_path() / (stem + "." + uuid_v4() + ".tmp");
  if (auto written = platform::write_file_synced(temp, json::to_text(value)); !written) {
    platform::remove_file(temp);
    return written;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Taken before remove_file, whose own system calls may overwrite errno.
    auto error = platform::last_os_error_text();
    platform::remove_file(temp);
    return fail(std::move(error));
  }
  sync_folder(target.parent_path());
  return {};
}

Result<std::string> import_staged_artifacts(workspace::Workspace& workspace,
                                            std::string_view project) {
  const std::string resolved = VELKA_TRY(workspace::resolve_project(workspace, project));
  const fs::path local = fs::path(resolved) / ".velka" / "artifacts";
  const fs::path store = artifacts_dir(fs::path(resolved));
  std::error_code ec;
  // When the store is the project's own folder there is nothing to copy.
  if (!same_path_components(local.string(), store.string()) && fs::is_directory(local, ec)) {
    VELKA_TRY(platform::create_dirs(store));
    fs::directory_iterator it(local, ec);
    if (ec) return fail(platform::os_error_text(ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(platform::os_error_text(ec.value()));
      const std::string name = it->path().filename().string();
      if (!is_valid_artifact_id(name) || !fs::is_directory(fs::symlink_status(it->path(), ec))) {
        continue;
      }
      const fs::path target = store / name;
      if (anything_at(target)) continue;
      // Inside the store, so that the final rename stays on one file system. The leading dot fails
      // is_valid_artifact_id, so an unfinished copy does not pass for an artifact.
      const fs::path staging = store / (".import-" + uuid_v4());
      if (::mkdir(staging.c_str(), 0700) != 0) return fail(platform::last_os_error_text());
      VELKA_TRY(stage_artifact(it->path(), staging, resolved));
      // Never replaces what a concurrent import or a writer put there first.
      if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        continue;
      }
      auto error = platform::last_os_error_text();
      // A target that exists now was put there by someone else meanwhile; theirs stays and the
      // staged copy is deleted. Without a target the rename failed for another reason, which is
      // reported.
      if (!anything_at(target)) return fail(std::move(error));
      fs::remove_all(staging, ec);
      if (ec) return fail(platform::os_error_text(ec.value()));
    }
    if (ec) return fail(platform::os_error_text(ec.value()));
  }
  auto canonical = platform::canonical_path(resolved);
  if (!canonical) return fail("Projektordner ist nicht erreichbar: " + canonical.error());
  return canonical->string();
}

}  // namespace velka::artifacts
