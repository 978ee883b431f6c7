/*
 * Assembles the shell's context from compiled-in constants and build settings and returns it as a
 * shared pointer. build_context_on_thread starts build_thread, which runs generated_context; that
 * gathers the window, the release feed, the updater key and the package information from the
 * smaller functions here. The two threads share one ThreadJob on the caller's stack. A failure
 * during construction travels as an exception to build_thread, from there as text to the caller,
 * and ends the program with exit code 101.
 */
#include "config/app_config.hpp"

#include <pthread.h>

#include <stdexcept>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "common/diag.hpp"
#include "config/capabilities.hpp"
#include "embedded_assets.hpp"
#include "shell/assets.hpp"

#if !defined(VELKA_UPDATER_PUBKEY) || !defined(VELKA_RELEASE_SERVER) || \
    !defined(VELKA_RELEASE_OWNER) || !defined(VELKA_RELEASE_REPOSITORY)
#error "the release feed and the updater key must be set by the build"
#endif

namespace velka::config {

namespace {

std::string build_setting(const char* env_name, const char* built_in) {
#ifdef VELKA_UPDATE_ENV_OVERRIDES
  // A variable that is set wins even when its value is empty, because getenv answers null just for
  // an unset name. The text is copied into the returned string, so later changes of the
  // environment do not reach it.
  if (const char* value = std::getenv(env_name)) return value;
#else
  (void)env_name;
#endif
  return built_in;
}

}  // namespace

ReleaseFeed release_feed() {
  return {build_setting("VELKA_RELEASE_SERVER", VELKA_RELEASE_SERVER),
          build_setting("VELKA_RELEASE_OWNER", VELKA_RELEASE_OWNER),
          build_setting("VELKA_RELEASE_REPOSITORY", VELKA_RELEASE_REPOSITORY)};
}

std::string updater_pubkey() {
  return build_setting("VELKA_UPDATER_PUBKEY", VELKA_UPDATER_PUBKEY);
}

shell::WindowConfig main_window_config() {
  shell::WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Velka";
  w.width = 1100;
  w.height = 760;
  w.min_width = 360;
  w.min_height = 480;
  w.fullscreen = true;
  w.decorations = false;
  w.resizable = true;
  w.visible = true;
  w.focus = true;
  w.always_on_top = false;
  w.drag_drop = true;
  w.background_rgba = 0x03040aff;
  return w;
}

namespace {

shell::PackageInfo package_info() {
  shell::PackageInfo p;
  p.name = "Velka";
  // The version text parses as a semantic version here; a changed constant
  // that does not is caught when the context is built.
  std::string text(kVersion);
  unsigned major = 0, minor = 0, patch = 0;
  int consumed = 0;
  // %n stores the number of characters read so far and is not counted in the result, hence 3.
  // "0.4.32" gives 0, 4 and 32 with consumed 6, its full length; "0.4.32-rc" also gives three
  // numbers but stops at 6 of 9 characters and throws.
  if (std::sscanf(text.c_str(), "%u.%u.%u%n", &major, &minor, &patch, &consumed) != 3 ||
      static_cast<size_t>(consumed) != text.size()) {
    throw std::runtime_error("invalid version " + text);
  }
  p.major = major;
  p.minor = minor;
  p.patch = patch;
  p.authors = "";
  p.description = "Velka – animierter Sternenhimmel als Assistenzoberfläche";
  p.crate_name = "velka-app";
  return p;
}

}  // namespace

std::shared_ptr<shell::Context> generated_context(const shell::Assets* assets) {
  auto ctx = std::make_shared<shell::Context>();
  ctx->product_name = std::string(kProductName);
  ctx->version = std::string(kVersion);
  ctx->identifier = std::string(kIdentifier);
  ctx->windows = {main_window_config()};
  ctx->global_script_interface = true;
  ctx->frontend_dist = "../ui";
  ctx->bundle_icons = {"icons/icon.png", "icons/icon.ico"};

  ReleaseFeed feed = release_feed();
  std::string endpoint = feed.server + "/" + feed.owner + "/" + feed.repository +
                         "/releases/download/latest/latest.json";
  ctx->plugins["updater"] = json::Value::object({
      {"endpoints", json::Value::array({json::Value(endpoint)})},
      {"pubkey", updater_pubkey()},
      {"windows", json::Value::object({{"installMode", "passive"}})},
  });

  ctx->package = package_info();
  ctx->assets = assets;
  ctx->default_icon_rgba = generated::kDefaultIconRgba;
  ctx->default_icon_size = 256;
  ctx->plugin_access = &check_plugin_access;
  return ctx;
}

namespace {

struct ThreadJob {
  const shell::Assets* assets;
  std::shared_ptr<shell::Context> result;
  std::string failure;
};

void* build_thread(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  // An exception leaving a pthread start function would end the process through std::terminate, so
  // it is turned into text here. result stays null in that case, which is what the caller tests.
  try {
    job->result = generated_context(job->assets);
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<shell::Context> build_context_on_thread(const shell::Assets* assets) {
  ThreadJob job{assets, nullptr, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    write_stderr_line("unable to create thread with 8MiB stack");
    std::exit(101);
  }
  // job lives in this stack frame, so the join has to come before its fields are read and before
  // the function returns.
  pthread_join(thread, nullptr);
  if (!job.result) {
    write_stderr_line("Velka: Konfiguration konnte nicht erstellt werden: " + job.failure);
    std::exit(101);
  }
  return job.result;
}

}  // namespace velka::config
