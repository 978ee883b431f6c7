// The connection test of an SSH profile (`ssh_test`: the OpenSSH client runs
// "echo VELKA_SSH_OK") against sshd on a loopback port whose host keys were
// trusted first: one call per repetition, 20 repetitions, so the median is
// the figure.
#include <benchmark/benchmark.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "support/loopback_sshd.hpp"
#include "tools/ssh_host_keys.hpp"
#include "tools/ssh_remote.hpp"

namespace {

void BM_SshTestLoopback(benchmark::State& state) {
  velka::testing::LoopbackSshd sshd;
  velka::testing::TempHome home;
  const passwd* user = ::getpwuid(::getuid());
  velka::records::SshProfile profile{"",
                                     "lokal",
                                     "127.0.0.1",
                                     static_cast<uint16_t>(sshd.port()),
                                     user != nullptr ? user->pw_name : "root",
                                     sshd.client_key().string()};
  const std::filesystem::path known_hosts = home.root() / "ssh-known-hosts";
  auto keys = velka::tools::inspect_host_keys_blocking(profile);
  if (!keys) throw std::runtime_error(keys.error());
  auto trusted = velka::tools::trust_host_key_blocking(profile, keys->front(), known_hosts);
  if (!trusted) throw std::runtime_error(trusted.error());
  for (auto _ : state) {
    auto answer = velka::tools::ssh_test_blocking(profile, known_hosts);
    if (!answer || *answer != "VELKA_SSH_OK\n") {
      state.SkipWithError(answer ? answer->c_str() : answer.error().c_str());
      break;
    }
  }
}
BENCHMARK(BM_SshTestLoopback)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
