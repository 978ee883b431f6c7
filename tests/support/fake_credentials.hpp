#pragma once
// An in-memory credential store for unit tests. It can also play a store that
// does not answer, or one that refuses a write or a delete, with a text of its
// own, as a real store does.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/credentials.hpp"

namespace velka::testing {

class FakeCredentials final : public platform::CredentialBackend {
 public:
  // By (service, account).
  std::map<std::pair<std::string, std::string>, std::string> entries;
  // The texts of the failures to play; none plays none.
  std::optional<std::string> unavailable, write_failure, remove_failure;

  Result<std::unique_ptr<platform::CredentialStore>> open() override {
    if (unavailable) return fail(*unavailable);
    return std::unique_ptr<platform::CredentialStore>(new Store(*this));
  }

  std::optional<std::string> secret(const std::string& service, const std::string& account) const {
    auto found = entries.find({service, account});
    if (found == entries.end()) return std::nullopt;
    return found->second;
  }

 private:
  class Store final : public platform::CredentialStore {
   public:
    explicit Store(FakeCredentials& owner) : owner_(owner) {}
    Result<std::optional<std::string>> read(std::string_view service,
                                            std::string_view account) override {
      return owner_.secret(std::string(service), std::string(account));
    }
    Result<void> write(std::string_view service, std::string_view account,
                       std::string_view secret) override {
      if (owner_.write_failure) return fail(*owner_.write_failure);
      owner_.entries[{std::string(service), std::string(account)}] = std::string(secret);
      return {};
    }
    Result<bool> remove(std::string_view service, std::string_view account) override {
      if (owner_.remove_failure) return fail(*owner_.remove_failure);
      return owner_.entries.erase({std::string(service), std::string(account)}) > 0;
    }

   private:
    FakeCredentials& owner_;
  };
};

}  // namespace velka::testing
