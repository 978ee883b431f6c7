// The Secret Service backend against a real gnome-keyring on a session bus of
// its own.

#include "platform/credentials.hpp"

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/keyring_session.hpp"
#include "support/scoped_env.hpp"

namespace velka {
namespace {

using platform::kCredentialService;
using platform::secret_service_credentials;

// What secret-tool, a client of its own, finds under the pair.
std::string secret_tool_lookup(const testing::KeyringSession& session, const std::string& account) {
  platform::SpawnOptions o;
  // Service and account are the attributes an entry is found by. The backend has to store exactly
  // these names, or other clients would not see its entries.
  o.argv = {"secret-tool", "lookup", "service", kCredentialService, "account", account};
  o.env = session.env();
  auto run = platform::run_child(o, "", std::chrono::seconds(20));
  // If the tool cannot be run, the error is returned as the text, so the comparison with the
  // secret fails and shows the reason.
  return run ? run->out : "secret-tool: " + run.error();
}

TEST(Credentials, ReadWriteRemoveAgainstGnomeKeyring) {
  auto& session = testing::keyring_session();
  // Set before the store is opened, so that the connection goes to the keyring of the test and not
  // to that of the desktop.
  testing::ScopedEnv env(session.env());
  auto store = secret_service_credentials().open();
  ASSERT_TRUE(store) << store.error();
  // Both tests use the account "probe" and the other one leaves its entry behind. Only success is
  // required here, as there may be nothing to remove.
  ASSERT_TRUE((*store)->remove(kCredentialService, "probe"));

  auto missing = (*store)->read(kCredentialService, "probe");
  ASSERT_TRUE(missing) << missing.error();
  // An entry that does not exist is a success with an empty optional; errors are kept for a store
  // that fails.
  EXPECT_FALSE(missing->has_value());
  auto none_removed = (*store)->remove(kCredentialService, "probe");
  ASSERT_TRUE(none_removed) << none_removed.error();
  EXPECT_FALSE(*none_removed);

  // Spaces at both ends, a tab and a letter outside ASCII show that the secret comes back
  // unchanged and untrimmed.
  const std::string secret = " ä\tsecret ";
  ASSERT_TRUE((*store)->write(kCredentialService, "probe", "first"));
  // Writing to the same pair replaces the entry. If it added a second one, a value would still be
  // found after the single remove below.
  ASSERT_TRUE((*store)->write(kCredentialService, "probe", secret));
  EXPECT_EQ(secret_tool_lookup(session, "probe"), secret);
  EXPECT_EQ((*store)->read(kCredentialService, "probe").value(), secret);
  // Another account and another service are other entries.
  EXPECT_FALSE((*store)->read(kCredentialService, "other").value().has_value());
  EXPECT_FALSE((*store)->read("de.example.other", "probe").value().has_value());

  auto removed = (*store)->remove(kCredentialService, "probe");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE((*store)->read(kCredentialService, "probe").value().has_value());
}

TEST(Credentials, ReadsAnEntryAnotherClientStored) {
  auto& session = testing::keyring_session();
  platform::SpawnOptions o;
  o.argv = {"secret-tool", "store", "--label=x", "service", kCredentialService, "account", "probe"};
  o.env = session.env();
  // secret-tool reads the secret from its standard input. The label "x" is arbitrary, so the read
  // below must find the entry by its attributes alone.
  auto stored = platform::run_child(o, "from-elsewhere", std::chrono::seconds(20));
  ASSERT_TRUE(stored && stored->status.success());

  testing::ScopedEnv env(session.env());
  auto store = secret_service_credentials().open();
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ((*store)->read(kCredentialService, "probe").value(), "from-elsewhere");
}

}  // namespace
}  // namespace velka
