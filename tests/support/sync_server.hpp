#pragma once
// The fake sync server (tests/fakes/sync-server.mjs) on a loopback port of its
// own, killed with this object, and a throwaway certificate authority for its
// HTTPS form. Tests script features, seed data and one-shot replies, and read
// the requests it was sent with the server's state.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "json/write.hpp"
#include "platform/process.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_home.hpp"

namespace velka::testing {

// The one device code the fake takes.
inline constexpr const char* kSyncDeviceCode =
    "A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F90";

struct SyncServerOptions {
  // Certificate and key files: the fake serves HTTPS.
  std::filesystem::path cert, key;
  // A path the server is mounted below ("/velka").
  std::string prefix;
};

class SyncServer : public ScriptedServer {
 public:
  explicit SyncServer(const SyncServerOptions& options = {})
      : ScriptedServer("tests/fakes/sync-server.mjs", arguments(options)),
        scheme_(options.cert.empty() ? "http" : "https"),
        prefix_(options.prefix) {}

  // The address as a user would store it.
  std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port()) + prefix_; }

  // POST /__script with the object's members (features, profiles, seed, replies).
  void set(const json::Value& script) { control("/__script", json::to_text(script)); }
  // The requests so far, oldest first.
  json::Array requests() { return log().find("requests")->as_array(); }
  // The server's data: features, profiles and per profile events, versions, documents.
  json::Value state() { return *log().find("state"); }
  void open_gate(const std::string& name) { control("/__open?" + name, ""); }

 private:
  static std::vector<std::string> arguments(const SyncServerOptions& options) {
    std::vector<std::string> args;
    if (!options.cert.empty()) args = {"--tls", options.cert.string(), options.key.string()};
    if (!options.prefix.empty()) {
      args.push_back("--prefix");
      args.push_back(options.prefix);
    }
    return args;
  }

  std::string scheme_;
  std::string prefix_;
};

// A certificate authority of the test and server certificates signed by it,
// made with the openssl tool in a folder of their own.
class TestCertificates {
 public:
  TestCertificates() {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj",
             "/CN=Velka Test CA"});
  }

  std::filesystem::path ca() const { return dir_.root() / "ca.pem"; }

  // A server certificate and key for the subject alternative names
  // ("IP:127.0.0.1,IP:::1,DNS:localhost"); answers the two paths.
  std::pair<std::filesystem::path, std::filesystem::path> server(const std::string& name,
                                                                 const std::string& alt_names) {
    put(dir_.root() / (name + ".ext"), "subjectAltName=" + alt_names + "\n");
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", path(name + ".key"), "-out", path(name + ".csr"), "-subj", "/CN=" + name});
    openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey",
             path("ca.key"), "-CAcreateserial", "-out", path(name + ".pem"), "-days", "2",
             "-extfile", path(name + ".ext")});
    return {dir_.root() / (name + ".pem"), dir_.root() / (name + ".key")};
  }

 private:
  std::string path(const std::string& name) const { return (dir_.root() / name).string(); }

  static void openssl(std::vector<std::string> args) {
    platform::SpawnOptions o;
    o.argv = {"openssl"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto run = platform::run_child(o, "", std::chrono::seconds(60));
    if (!run || !run->status.success()) {
      throw std::runtime_error("openssl failed: " + (run ? run->err : run.error()));
    }
  }

  TempHome dir_;
};

}  // namespace velka::testing
