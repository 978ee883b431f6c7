#pragma once
// The compiled application configuration: identity, version, the main window,
// the updater's settings, the package information, the default icon and the
// access table of the shell's plugin commands. Nothing here is read at run
// time; every value is a constant of the program.

#include <memory>
#include <string>
#include <string_view>

#include "shell/context.hpp"

namespace velka::config {

inline constexpr std::string_view kProductName = "Velka";
inline constexpr std::string_view kVersion = "0.4.32";
inline constexpr std::string_view kIdentifier = "de.orx-systems.velka";

// The release feed: the latest-release API of one repository on the maker's
// Gitea server, and the update manifest its newest release carries. The values
// are build settings; a development build (VELKA_UPDATE_ENV_OVERRIDES) takes
// the environment variables VELKA_RELEASE_SERVER, VELKA_RELEASE_OWNER and
// VELKA_RELEASE_REPOSITORY in their place when they are set.
struct ReleaseFeed {
  std::string server;  // origin: https and the host, maybe a port
  std::string owner;
  std::string repository;
};
ReleaseFeed release_feed();

// The public key (base64 of minisign's two-line text) every update package
// must be signed with; VELKA_UPDATER_PUBKEY in the environment of a
// development build takes its place.
std::string updater_pubkey();

// The window `main`, the only window the shell creates by itself.
shell::WindowConfig main_window_config();

// Fills the whole application context. `assets` is the embedded UI.
std::shared_ptr<shell::Context> generated_context(const shell::Assets* assets);

// Builds the context on a thread of its own with an 8 MiB stack and waits for
// it. Ends the program when the thread cannot be created ("unable to create
// thread with 8MiB stack", exit 101) or the construction fails (one line on
// the error stream, exit 101).
std::shared_ptr<shell::Context> build_context_on_thread(const shell::Assets* assets);

}  // namespace velka::config
