// Remote commands: the client's arguments and input with the fake ssh, the
// command checks, the known-hosts path as the client reads it back, and runs
// against a real sshd on loopback: output as it comes, its limits, failures,
// an untrusted host, the time limit, and runs side by side.
#include "tools/ssh_remote.hpp"

#include <gtest/gtest.h>

#include "common/ids.hpp"
#include "support/marked_processes.hpp"
#include "tools/ssh_rig.hpp"

namespace velka::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::put;
using testing::slurp;

constexpr const char* kBadCommand = "Ungültiger Remote-Befehl.";
constexpr const char* kTooMuch = "SSH-Ausgabe ist zu groß.";

// The JSON string of a text, as a reply carries it.
std::string reply_of(const std::string& text) {
  return json::to_text(json::Value(text));
}

std::vector<std::string> client_options(const fs::path& known_hosts) {
  return {"-o", "BatchMode=yes",
          "-o", "StrictHostKeyChecking=yes",
          "-o", "UserKnownHostsFile=" + known_hosts.string(),
          "-o", "ConnectTimeout=8"};
}

TEST(SshRemoteArguments, WhatTheClientGets) {
  SshRig rig;
  rig.use_fakes();
  put(rig.fake_dir() / "output", "aus der Ferne\n");
  const std::string plain = rig.save({"", "ohne Schlüssel", "h", 2222, "u", ""});
  auto reply = rig.run(plain, " ls ");
  EXPECT_EQ(reply.text, reply_of("aus der Ferne\n"));
  auto want = client_options(rig.known_hosts());
  want.insert(want.end(), {"-p", "2222", "--", "u@h", " ls "});
  EXPECT_EQ(rig.fake_args(), nul_ended(want));
  EXPECT_EQ(slurp(rig.fake_dir() / "stdin-is"), "/dev/null\n");
  EXPECT_EQ(slurp(rig.fake_dir() / "stdin"), "");

  // A key adds its pair of options after the port; a user beginning with
  // "-" stays behind the end of the options.
  const std::string key = (rig.home().root() / "id_ed25519").string();
  put(key, "key");
  const std::string keyed = rig.save({"", "mit Schlüssel", "[::1]", 22, "-v", key});
  EXPECT_EQ(rig.call("ssh_test", json::Value::object({{"id", keyed}})).text,
            reply_of("aus der Ferne\n"));
  want = client_options(rig.known_hosts());
  want.insert(want.end(), {"-p", "22", "-i", key, "-o", "IdentitiesOnly=yes", "--", "-v@[::1]",
                           "echo VELKA_SSH_OK"});
  EXPECT_EQ(rig.fake_args(), nul_ended(want));

  // Commands: empty, too long or with a NUL start nothing; 4,000 bytes run.
  for (const std::string& command :
       {std::string(), std::string(4001, 'x'), std::string("echo a\0b", 8)}) {
    fs::remove(rig.fake_dir() / "args");
    auto refused = rig.run(plain, command);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, kBadCommand) << command.size();
    EXPECT_FALSE(fs::exists(rig.fake_dir() / "args")) << "started for " << command.size();
  }
  const std::string longest(4000, 'x');
  EXPECT_TRUE(rig.run(plain, longest).ok);
  EXPECT_EQ(rig.fake_args().substr(rig.fake_args().size() - 4001), longest + '\0');

  // Without a client on PATH.
  rig.env().set("PATH", (rig.home().root() / "leer").string());
  EXPECT_EQ(rig.run(plain, "ls").text,
            "SSH konnte nicht starten: No such file or directory (os error 2)");
}

TEST(SshRemoteArguments, UnknownProfileInEveryAsynchronousCommand) {
  SshRig rig;
  rig.use_fakes();
  rig.save({"", "da", "h", 22, "u", ""});
  const std::string unknown = "5f0c6d1e-0000-4000-8000-000000000000";
  for (const char* cmd : {"ssh_host_inspect", "ssh_host_trust", "ssh_run", "ssh_test"}) {
    auto reply = rig.call(
        cmd,
        json::Value::object({{"id", unknown}, {"fingerprint", "SHA256:x"}, {"command", "ls"}}));
    EXPECT_FALSE(reply.ok) << cmd;
    EXPECT_EQ(reply.text, "SSH-Profil nicht gefunden.") << cmd;
  }
  EXPECT_FALSE(fs::exists(rig.fake_dir() / "args"));
  EXPECT_FALSE(fs::exists(rig.fake_dir() / "keyscan-args"));
}

TEST(SshRemoteArguments, QuotedKnownHostsPathAsTheClientReadsIt) {
  // A data folder with a space and a percent sign, through the command.
  SshRig rig("a b%c");
  rig.use_fakes();
  const std::string id = rig.save({"", "n", "h", 22, "u", ""});
  ASSERT_TRUE(rig.run(id, "ls").ok);
  std::string data = rig.data_dir().string();
  auto percent = data.find("a b%c");
  ASSERT_NE(percent, std::string::npos);
  data.replace(percent, 5, "a b%%c");
  EXPECT_NE(rig.fake_args().find(
                std::string("\0-o\0UserKnownHostsFile=\"", 24) + data + "/ssh-known-hosts\"\0", 0),
            std::string::npos)
      << rig.fake_args();

  // The real client reads each form back as the path itself.
  const fs::path base = rig.home().root();
  const fs::path paths[] = {
      base / "plain/ssh-known-hosts",     base / "a b%c/ssh-known-hosts",
      base / "tab\there/ssh-known-hosts", base / "q\"u'o\\te/ssh-known-hosts",
      base / "%%d%h/ssh-known-hosts",
  };
  EXPECT_EQ(known_hosts_option(paths[0]), "UserKnownHostsFile=" + paths[0].string());
  EXPECT_EQ(known_hosts_option(paths[3]),
            "UserKnownHostsFile=\"" + base.string() + "/q\\\"u'o\\\\te/ssh-known-hosts\"");
  for (const fs::path& path : paths) {
    std::string config = testing::run_openssh_tool(
        {"/usr/bin/ssh", "-G", "-o", known_hosts_option(path), "-p", "22", "u@h"});
    EXPECT_NE(config.find("\nuserknownhostsfile " + path.string() + "\n"), std::string::npos)
        << path << "\n"
        << config;
  }
}

// A real sshd on loopback whose host keys the store trusts.
class SshAgainstSshd : public ::testing::Test {
 protected:
  void trust(SshRig& rig, std::string& id) {
    id = rig.save_for(sshd_);
    rig.trust_all(id);
  }
  testing::LoopbackSshd sshd_;
};

TEST_F(SshAgainstSshd, OutputAsItComesAndItsLimits) {
  SshRig rig;
  std::string id;
  trust(rig, id);
  EXPECT_EQ(rig.call("ssh_test", json::Value::object({{"id", id}})).text,
            reply_of("VELKA_SSH_OK\n"));
  EXPECT_EQ(rig.run(id, "printf 'a\\377'").text, reply_of("a\uFFFD"));

  const std::string full(65536, 'x');
  EXPECT_EQ(rig.run(id, "head -c 65536 /dev/zero | tr '\\0' x").text, reply_of(full));
  for (const char* command :
       {"head -c 65537 /dev/zero | tr '\\0' x", "head -c 65537 /dev/zero | tr '\\0' x >&2",
        "head -c 65537 /dev/zero | tr '\\0' x; exit 1",
        "head -c 65537 /dev/zero | tr '\\0' x >&2; exit 1"}) {
    auto reply = rig.run(id, command);
    EXPECT_FALSE(reply.ok) << command;
    EXPECT_EQ(reply.text, kTooMuch) << command;
  }

  auto failed = rig.run(id, "exit 3");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "SSH-Fehler: ");
  auto complained = rig.run(id, "echo '  kaputt  ' >&2; exit 1");
  EXPECT_EQ(complained.text, "SSH-Fehler: kaputt");

  // A command that looks like an option stays the remote command.
  const fs::path pwned = rig.home().root() / "pwned";
  auto option = rig.run(id, "-oProxyCommand=touch " + pwned.string());
  EXPECT_FALSE(option.ok);
  EXPECT_EQ(option.text.rfind("SSH-Fehler: ", 0), 0u) << option.text;
  EXPECT_FALSE(fs::exists(pwned));
}

TEST_F(SshAgainstSshd, AQuotedKnownHostsPathAndAnUntrustedHost) {
  {
    SshRig rig("a b%c");
    std::string id;
    trust(rig, id);
    EXPECT_EQ(rig.call("ssh_test", json::Value::object({{"id", id}})).text,
              reply_of("VELKA_SSH_OK\n"));
  }
  SshRig rig;
  const std::string id = rig.save_for(sshd_);
  auto reply = rig.call("ssh_test", json::Value::object({{"id", id}}));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text.rfind("SSH-Fehler: ", 0), 0u) << reply.text;
  EXPECT_NE(reply.text.find("Host key verification failed."), std::string::npos) << reply.text;
  EXPECT_FALSE(fs::exists(rig.known_hosts())) << "the client learns no key by itself";
}

TEST_F(SshAgainstSshd, TheTimeLimitLeavesNoClient) {
  SshRig rig;
  std::string id;
  trust(rig, id);
  // Every process the run starts carries the mark.
  const std::string mark = "VELKA_SSH_TEST_MARK=" + uuid_v4();
  rig.env().set("VELKA_SSH_TEST_MARK", mark.substr(mark.find('=') + 1));
  auto profile = find_ssh_profile(rig.store(), id);
  ASSERT_TRUE(profile);
  // Runs for 30 s unless its output has nobody to go to: it ends with the
  // killed client instead of staying behind on the server.
  auto answer =
      ssh_exec(*profile, rig.known_hosts(), "for i in $(seq 300); do echo .; sleep 0.1; done", 2s);
  EXPECT_EQ(answer ? "ok: " + *answer : answer.error(), "SSH-Zeitlimit erreicht.");
  auto left = testing::marked_processes(mark);
  EXPECT_TRUE(left.empty()) << testing::describe(left);
}

TEST_F(SshAgainstSshd, RunsSideBySideAndTheStoreStaysFree) {
  SshRig rig;
  std::string id;
  trust(rig, id);
  const fs::path started = rig.home().root() / "started", go = rig.home().root() / "go";
  // The first run waits on the server until the test lets it end.
  auto first = rig.start(
      "ssh_run",
      json::Value::object({{"id", id},
                           {"command", "touch " + started.string() + "; until [ -e " + go.string() +
                                           " ]; do sleep 0.02; done; echo erster"}}));
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(started); }));

  auto saved =
      rig.call("ssh_profile_save",
               json::Value::object({{"profile", *json::parse(json::to_text(records::SshProfile{
                                                    "", "zweit", "h", 22, "u", ""}))}}));
  EXPECT_TRUE(saved.ok) << saved.text;
  EXPECT_FALSE(first->wait(0ms)) << "the save waited for nothing";
  auto second = rig.run(id, "echo x");
  EXPECT_EQ(second.text, reply_of("x\n"));
  EXPECT_FALSE(first->wait(0ms)) << "the second run ended first";

  put(go, "");
  auto reply = first->wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, reply_of("erster\n"));
}

}  // namespace
}  // namespace velka::tools
