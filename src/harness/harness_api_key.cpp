/*
 * Reads, stores and removes one API key in a credential store, with an environment variable as the
 * second source for reading. harness_api_key and harness_api_key_status both go through
 * stored_key, which hides store failures, while harness_api_key_set opens the store itself and
 * reports them.
 */
#include "harness/harness_api_key.hpp"

#include <cstdlib>

#include "common/utf8.hpp"
#include "platform/unicode.hpp"

namespace velka::harness {

using platform::kCredentialService;
using platform::trim_white_space;

namespace {

// The stored secret; none when the store does not open, has no entry or
// fails to read.
std::optional<std::string> stored_key(platform::CredentialBackend& backend) {
  auto store = backend.open();
  if (!store) return std::nullopt;
  auto secret = (*store)->read(kCredentialService, kHarnessKeyAccount);
  if (!secret) return std::nullopt;
  return std::move(*secret);
}

}  // namespace

Result<std::string> harness_api_key(platform::CredentialBackend& store) {
  if (auto secret = stored_key(store)) {
    if (trim_white_space(*secret).empty()) return fail(kMissingKeyText);
    return std::move(*secret);
  }
  const char* env = std::getenv("OPENAI_API_KEY");
  // The order of the tests counts: null is ruled out first, then invalid UTF-8, so the trimming
  // works on valid text.
  if (env && is_valid_utf8(env) && !trim_white_space(env).empty()) return std::string(env);
  return fail(kMissingKeyText);
}

Result<void> harness_api_key_set(const std::optional<std::string>& key,
                                 platform::CredentialBackend& backend) {
  auto store = backend.open();
  if (!store) return fail("Schlüsselspeicher nicht verfügbar: " + store.error());
  std::string_view trimmed = key ? trim_white_space(*key) : std::string_view();
  if (!trimmed.empty()) {
    // Tested after trimming and before the write: a line break at the end of a pasted key is
    // already gone, one in the middle is refused.
    if (trimmed.size() > kMaxKeyBytes || trimmed.find_first_of("\r\n") != std::string_view::npos) {
      return fail("Ungültiger API-Schlüssel.");
    }
    if (auto written = (*store)->write(kCredentialService, kHarnessKeyAccount, trimmed); !written) {
      return fail("API-Schlüssel konnte nicht gespeichert werden: " + written.error());
    }
    return {};
  }
  if (auto removed = (*store)->remove(kCredentialService, kHarnessKeyAccount); !removed) {
    return fail("API-Schlüssel konnte nicht entfernt werden: " + removed.error());
  }
  return {};
}

// Nothing is trimmed or validated here, so true means that an entry or the variable exists, not
// that harness_api_key will return a key.
bool harness_api_key_status(platform::CredentialBackend& store) {
  auto secret = stored_key(store);
  if (secret && !secret->empty()) return true;
  return std::getenv("OPENAI_API_KEY") != nullptr;
}

}  // namespace velka::harness
