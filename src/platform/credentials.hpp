#pragma once
// The operating system's credential store: secrets kept by service and account
// name, never in a file of ours. On Linux that is the Secret Service on the
// D-Bus session bus (gnome-keyring, KWallet), reached through libsecret. There
// is no fallback: without a Secret Service the store is not available.
//
// Secrets pass through here as values only; nothing here writes one to a log,
// a message or a file.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace velka::platform {

// The service under which the program keeps its entries.
inline constexpr const char* kCredentialService = "de.orx-systems.velka";

// An opened credential store. Failures carry the store's own text.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret of the entry; none when there is no entry.
  virtual Result<std::optional<std::string>> read(std::string_view service,
                                                  std::string_view account) = 0;
  // Stores the secret, replacing an earlier one of the entry.
  virtual Result<void> write(std::string_view service, std::string_view account,
                             std::string_view secret) = 0;
  // Deletes the entry: true when one was removed, false when there was none.
  virtual Result<bool> remove(std::string_view service, std::string_view account) = 0;
};

// Opens the store; a store that does not answer fails with its text.
class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  virtual Result<std::unique_ptr<CredentialStore>> open() = 0;
};

// The Secret Service of the session bus (DBUS_SESSION_BUS_ADDRESS, read anew
// at an open while no earlier store is held).
CredentialBackend& secret_service_credentials();

}  // namespace velka::platform
