// The catalogue of a project's artifacts, read from the store on every call.
#include <sys/stat.h>

#include <algorithm>

#include "artifacts/artifact_store.hpp"
#include "artifacts/artifacts_dir.hpp"
#include "common/ids.hpp"
#include "json/parse.hpp"
#include "platform/files.hpp"

namespace velka::artifacts {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kListLimit = 100;
constexpr off_t kVersionLimit = 2097152;

// Whether the recorded project folder names the project. The importer records
// the folder as the registry resolved it, the commands ask with its canonical
// form: a folder reached through a link matches by its canonical form too.
bool same_project(const std::string& origin, std::string_view project) {
  if (same_path_components(origin, project)) return true;
  auto canonical = platform::canonical_path(origin);
  return canonical && same_path_components(canonical->string(), project);
}

bool visible_in(const records::Meta& meta, std::string_view project) {
  return meta.scope == "global" || !meta.origin_project ||
         same_project(*meta.origin_project, project);
}

// `opened` of the artifact's opened.json; 0 when it has none.
uint64_t opened_time(std::string_view project, const std::string& id) {
  auto text = platform::read_file(artifacts_dir(fs::path(project)) / id / "opened.json");
  if (!text) return 0;
  auto value = json::parse(*text);
  if (!value) return 0;
  const json::Value* opened = value->find("opened");
  return opened ? opened->get_u64().value_or(0) : 0;
}

}  // namespace

std::vector<records::Meta> load_artifact_metas(std::string_view project) {
  std::vector<records::Meta> metas;
  std::error_code ec;
  fs::directory_iterator it(artifacts_dir(fs::path(project)), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    if (!fs::is_directory(fs::symlink_status(it->path(), kind_ec))) continue;
    // load_artifact_meta refuses every name that is no id, so names that are
    // not UTF-8 go too.
    auto meta = load_artifact_meta(project, it->path().filename().native());
    if (meta && visible_in(*meta, project)) metas.push_back(std::move(*meta));
  }
  return metas;
}

records::ArtifactSummary summarize_ai_artifacts(const records::Meta& meta) {
  return records::artifact_summary(meta);
}

std::vector<records::ArtifactSummary> list_ai_artifacts(std::string_view project) {
  std::vector<records::ArtifactSummary> summaries;
  for (const auto& meta : load_artifact_metas(project)) {
    summaries.push_back(summarize_ai_artifacts(meta));
  }
  std::ranges::stable_sort(summaries, std::greater<>(), &records::ArtifactSummary::updated);
  if (summaries.size() > kListLimit) summaries.resize(kListLimit);
  return summaries;
}

std::vector<records::ArtifactChange> artifact_changes_since(const std::vector<records::Meta>& metas,
                                                            uint64_t since) {
  std::vector<records::ArtifactChange> changes;
  for (const auto& meta : metas) {
    for (const auto& version : meta.versions) {
      if (version.created <= since) continue;
      changes.push_back(records::ArtifactChange{
          .id = meta.id,
          .title = meta.title,
          .kind = meta.kind,
          .version = version.n,
          .created = version.created,
      });
    }
  }
  return changes;
}

std::vector<records::ArtifactChange> collect_artifact_changes(std::string_view project,
                                                              uint64_t since) {
  auto changes = artifact_changes_since(load_artifact_metas(project), since);
  for (const auto& meta : load_artifact_metas(project)) {
    uint64_t opened = opened_time(project, meta.id);
    if (opened > since) changes.push_back(records::artifact_change(meta, opened));
  }
  std::ranges::stable_sort(changes, std::less<>(), &records::ArtifactChange::created);
  return changes;
}

Result<fs::path> artifact_version_path(std::string_view project, const records::Meta& meta,
                                       uint32_t version) {
  const auto not_found = [] { return fail("Artifact nicht gefunden."); };
  if (!is_valid_artifact_id(meta.id) ||
      std::ranges::find(meta.versions, version, &records::Version::n) == meta.versions.end()) {
    return not_found();
  }
  auto store = platform::canonical_path(artifacts_dir(fs::path(project)));
  if (!store) return not_found();
  auto folder = platform::canonical_path(*store / meta.id);
  if (!folder || !same_path_components(folder->parent_path().string(), store->string())) {
    return not_found();
  }
  const std::string name = "v" + std::to_string(version) + "." +
                           std::string(records::artifact_kind_extension(meta.kind));
  auto file = platform::canonical_path(*folder / name);
  if (!file || !same_path_components(file->parent_path().string(), folder->string())) {
    return not_found();
  }
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return not_found();
  if (st.st_size > kVersionLimit) return fail("Artifact ist beschädigt.");
  return file;
}

std::string new_comment_id() {
  return uuid_v4();
}

}  // namespace velka::artifacts
