#include "tools/ssh_profiles.hpp"

#include <algorithm>
#include <utility>

#include "common/ids.hpp"
#include "platform/atomic_json.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/unicode.hpp"
#include "workspace/profile_data.hpp"

namespace velka::tools {

namespace fs = std::filesystem;
using records::SshProfile;

namespace {

constexpr auto kWrite = platform::AtomicWrite::kMovedBackup;
constexpr const char* kNotFound = "SSH-Profil nicht gefunden.";

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool valid_name(std::string_view name) {
  return !platform::trim_white_space(name).empty() && name.size() <= 80;
}

// Host names, IPv4 and IPv6 addresses (bracketed or not); never an option.
bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '-') return false;
  return std::ranges::all_of(host, [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
  });
}

bool valid_user(std::string_view user) {
  if (user.empty() || user.size() > 64) return false;
  return std::ranges::all_of(
      user, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// An absolute path (one leading separator: two name a network path, which
// stays refused) of an existing file that is not a folder. A name with a NUL
// names no file: the system would see only the part before it.
bool valid_key_path(std::string_view path) {
  if (path.empty()) return true;
  if (path.front() != '/' || path.starts_with("//")) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  return platform::regular_file_exists(fs::path(path));
}

Result<void> check_profile(const SshProfile& p) {
  if (!valid_name(p.name)) return fail("Ungültiger Profilname.");
  if (!valid_host(p.host)) return fail("Ungültiger SSH-Host.");
  if (p.port == 0) return fail("Ungültiger SSH-Port.");
  if (!valid_user(p.user)) return fail("Ungültiger SSH-Benutzer.");
  if (!valid_key_path(p.key_path)) return fail("SSH-Schlüsseldatei fehlt.");
  if (!p.id.empty() && !is_uuid_form(p.id)) return fail("Ungültige SSH-ID.");
  return {};
}

}  // namespace

Result<std::shared_ptr<SshProfileStore>> load_ssh_store(shell::App& app) {
  fs::path dir = VELKA_TRY(workspace::active_data_dir(app));
  VELKA_TRY(platform::create_dirs(dir));
  auto store = std::make_shared<SshProfileStore>();
  store->profiles_file = dir / "ssh-profiles.json";
  store->known_hosts_file = dir / "ssh-known-hosts";
  std::vector<SshProfile> list;
  auto taken =
      platform::read_with_backup(store->profiles_file, [&](std::string_view text) -> Result<void> {
        list = VELKA_TRY(records::ssh_profiles_from_text(text));
        return {};
      });
  if (!taken) return fail(taken.error().backup ? *taken.error().backup : *taken.error().target);
  *store->profiles.lock_ignoring_poison() = std::move(list);
  return store;
}

Result<void> save_ssh_profiles(const SshProfileStore& store, const std::vector<SshProfile>& list) {
  return platform::write_atomic(store.profiles_file, records::ssh_profiles_to_text(list), kWrite);
}

Result<SshProfile> find_ssh_profile(SshProfileStore& store, std::string_view id) {
  auto list = VELKA_TRY(ssh_profile_list(store));
  auto it = std::ranges::find(list, id, &SshProfile::id);
  if (it == list.end()) return fail(kNotFound);
  return std::move(*it);
}

Result<std::vector<SshProfile>> ssh_profile_list(SshProfileStore& store) {
  auto guard = VELKA_TRY(store.profiles.lock());
  return *guard;
}

Result<SshProfile> ssh_profile_save(SshProfileStore& store, SshProfile profile) {
  VELKA_TRY(check_profile(profile));
  if (profile.id.empty()) profile.id = uuid_v4();
  auto guard = VELKA_TRY(store.profiles.lock());
  std::vector<SshProfile> next = *guard;
  if (auto it = std::ranges::find(next, profile.id, &SshProfile::id); it != next.end()) {
    *it = profile;
  } else {
    next.push_back(profile);
  }
  VELKA_TRY(save_ssh_profiles(store, next));
  *guard = std::move(next);
  return profile;
}

Result<void> ssh_profile_delete(SshProfileStore& store, std::string_view id) {
  auto guard = VELKA_TRY(store.profiles.lock());
  std::vector<SshProfile> next;
  for (const SshProfile& p : *guard) {
    if (p.id != id) next.push_back(p);
  }
  if (next.size() == guard->size()) return fail(kNotFound);
  VELKA_TRY(save_ssh_profiles(store, next));
  *guard = std::move(next);
  return {};
}

std::string ssh_tool_program(std::string_view name) {
  fs::path beside = platform::executable_dir() / std::string(name);
  if (platform::executable_file_exists(beside)) return beside.native();
  return std::string(name);
}

}  // namespace velka::tools
