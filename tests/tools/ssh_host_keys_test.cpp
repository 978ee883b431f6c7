// Host keys of an SSH profile's server: inspected and trusted against a real
// sshd on loopback, a changed key, a host with nothing listening, no scanner
// on PATH, and the fake scanner's untidy output.
#include "tools/ssh_host_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "tools/ssh_rig.hpp"

namespace velka::tools {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

constexpr const char* kChanged = "Hostschlüssel hat sich geändert. Bitte erneut prüfen.";
constexpr const char* kNoKeys = "Keine SSH-Hostschlüssel gefunden.";

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// What ssh-keygen -lf says of a public key file: its fingerprint.
std::string fingerprint_of_file(const fs::path& public_key) {
  return words(testing::run_openssh_tool({"/usr/bin/ssh-keygen", "-lf", public_key.string()}))
      .at(1);
}

// The scanner's own lines for the server, in its order.
std::vector<std::string> scanned_lines(int port) {
  std::string out = testing::run_openssh_tool(
      {"/usr/bin/ssh-keyscan", "-T", "5", "-p", std::to_string(port), "127.0.0.1"});
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

json::Value id_arg(const std::string& id) {
  return json::Value::object({{"id", id}});
}
json::Value trust_arg(const std::string& id, const std::string& fingerprint) {
  return json::Value::object({{"id", id}, {"fingerprint", fingerprint}});
}

TEST(SshHostKeys, InspectAndTrustAgainstSshd) {
  testing::LoopbackSshd sshd;
  SshRig rig;
  const std::string id = rig.save_for(sshd);

  // The scanner's line and ssh-keygen's fingerprint of each host key. The
  // scanner prints the keys as the server's answers come in, so the order of
  // its lines differs from run to run (the fake scanner's test holds the
  // order).
  std::vector<std::string> lines = scanned_lines(sshd.port());
  ASSERT_EQ(lines.size(), 3u) << sshd.log();
  std::map<std::string, std::string> line_of;
  for (const std::string& line : lines) {
    for (const fs::path& key : sshd.host_public_keys()) {
      if (words(slurp(key)).at(1) == words(line).at(2)) line_of[fingerprint_of_file(key)] = line;
    }
  }
  ASSERT_EQ(line_of.size(), 3u);

  auto inspected = rig.call("ssh_host_inspect", id_arg(id));
  ASSERT_TRUE(inspected.ok) << inspected.text;
  std::vector<std::string> expected;
  const json::Value reply = *json::parse(inspected.text);
  for (const auto& value : reply.as_array()) {
    expected.push_back(value.as_string());
  }
  std::vector<std::string> sorted = expected;
  std::ranges::sort(sorted);
  EXPECT_EQ(sorted,
            (std::vector<std::string>{line_of.begin()->first, std::next(line_of.begin())->first,
                                      line_of.rbegin()->first}));
  EXPECT_FALSE(fs::exists(rig.known_hosts())) << "inspecting writes nothing";

  // Trusting one appends exactly its scanner line, twice when asked twice.
  const std::string line = line_of[expected[1]];
  EXPECT_EQ(line.rfind("[127.0.0.1]:" + std::to_string(sshd.port()) + " ", 0), 0u) << line;
  EXPECT_EQ(rig.call("ssh_host_trust", trust_arg(id, expected[1])).text, "null");
  EXPECT_EQ(slurp(rig.known_hosts()), line + "\n");
  EXPECT_EQ(rig.call("ssh_host_trust", trust_arg(id, expected[1])).text, "null");
  EXPECT_EQ(slurp(rig.known_hosts()), line + "\n" + line + "\n");

  // A fingerprint differing only in case is another fingerprint.
  std::string lowered = expected[0];
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_NE(lowered, expected[0]);
  auto refused = rig.call("ssh_host_trust", trust_arg(id, lowered));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, kChanged);
  EXPECT_EQ(slurp(rig.known_hosts()), line + "\n" + line + "\n");
}

TEST(SshHostKeys, AKeyThatChangedIsNotTrusted) {
  testing::LoopbackSshd sshd;
  SshRig rig;
  const std::string id = rig.save_for(sshd);
  auto before = rig.call("ssh_host_inspect", id_arg(id));
  ASSERT_TRUE(before.ok) << before.text;
  const std::string old_first = json::parse(before.text)->as_array().at(0).as_string();

  sshd.restart_with_new_keys();
  auto refused = rig.call("ssh_host_trust", trust_arg(id, old_first));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, kChanged);
  EXPECT_FALSE(fs::exists(rig.known_hosts()));

  auto after = rig.call("ssh_host_inspect", id_arg(id));
  ASSERT_TRUE(after.ok) << after.text;
  const json::Value fingerprints = *json::parse(after.text);
  EXPECT_EQ(fingerprints.as_array().size(), 3u);
  for (const auto& fingerprint : fingerprints.as_array()) {
    EXPECT_NE(fingerprint.as_string(), old_first);
  }
}

TEST(SshHostKeys, NothingListeningOrNoScanner) {
  SshRig rig;
  // A port that was free a moment ago: nothing answers there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  const std::string id =
      rig.save({"", "leer", "127.0.0.1", ntohs(address.sin_port), login_name(), ""});
  for (const char* cmd : {"ssh_host_inspect", "ssh_host_trust"}) {
    auto reply = rig.call(cmd, trust_arg(id, "SHA256:x"));
    EXPECT_EQ(reply.text, kNoKeys) << cmd;
  }

  rig.env().set("PATH", (rig.home().root() / "leer").string());
  for (const char* cmd : {"ssh_host_inspect", "ssh_host_trust"}) {
    auto reply = rig.call(cmd, trust_arg(id, "SHA256:x"));
    EXPECT_EQ(reply.text,
              "Hostschlüssel konnte nicht gelesen werden: No such file or directory (os error 2)")
        << cmd;
  }
  EXPECT_FALSE(fs::exists(rig.known_hosts()));
}

TEST(SshHostKeys, TheFakeScannersUntidyOutput) {
  SshRig rig;
  rig.use_fakes();
  // Two real public keys, made for the scanner's lines.
  std::vector<std::string> blobs, fingerprints;
  for (const char* type : {"ed25519", "ecdsa"}) {
    fs::path key = rig.home().root() / (std::string("key_") + type);
    testing::run_openssh_tool(
        {"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", "", "-f", key.string()});
    auto w = words(slurp(key.string() + ".pub"));
    blobs.push_back(w.at(0) + " " + w.at(1));
    fingerprints.push_back(fingerprint_of_file(key.string() + ".pub"));
  }
  const std::string good1 = "[h.example]:2200 " + blobs[0];
  const std::string good2 = "  h.example " + blobs[1];
  put(rig.fake_dir() / "keyscan-output",
      "# h.example:2200 SSH-2.0-OpenSSH_9.2\r\n"
      "\r\n"
      " \t \n" +
          good1 +
          "\r\n"
          "h.example ssh-ed25519 AAAAkeinSchluessel\n"
          "#" +
          good1 + "\n" + good2);
  const std::string id = rig.save({"", "fake", "h.example", 2200, "u", ""});

  auto inspected = rig.call("ssh_host_inspect", id_arg(id));
  ASSERT_TRUE(inspected.ok) << inspected.text;
  EXPECT_EQ(inspected.text, json::to_text(json::Value::array({fingerprints[0], fingerprints[1]})));
  EXPECT_EQ(rig.fake_args("keyscan-args"), nul_ended({"-T", "5", "-p", "2200", "h.example"}));

  // The line is kept as the scanner wrote it, without its carriage return.
  EXPECT_EQ(rig.call("ssh_host_trust", trust_arg(id, fingerprints[0])).text, "null");
  EXPECT_EQ(rig.call("ssh_host_trust", trust_arg(id, fingerprints[1])).text, "null");
  EXPECT_EQ(slurp(rig.known_hosts()), good1 + "\n" + good2 + "\n");

  // Only lines that ssh-keygen refuses: no keys.
  put(rig.fake_dir() / "keyscan-output", "h.example ssh-ed25519 AAAAkeinSchluessel\r\n");
  EXPECT_EQ(rig.call("ssh_host_inspect", id_arg(id)).text, kNoKeys);
}

}  // namespace
}  // namespace velka::tools
