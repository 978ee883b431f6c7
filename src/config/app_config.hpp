#pragma once
// The compiled application configuration: identity, version, the main window,
// the updater's settings, the package information, the default icon and the
// access table of the shell's plugin commands. Nothing here is read at run
// time; every value is a constant of the program.

#include <memory>
#include <string_view>

#include "shell/context.hpp"

namespace velka::config {

inline constexpr std::string_view kProductName = "Velka";
inline constexpr std::string_view kVersion = "0.4.32";
inline constexpr std::string_view kIdentifier = "de.orx-systems.velka";

// The release feed: the latest-release API of one repository on the maker's
// Gitea server, and the update manifest its newest release carries.
inline constexpr std::string_view kReleaseServer = "https://git.orx-systems.de";
inline constexpr std::string_view kReleaseOwner = "orx-systems";
inline constexpr std::string_view kReleaseRepository = "velka";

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
