#pragma once
// One request to the sync server through a client of sync_http_client: the
// address is the server's followed by the path, the device code goes as
// bearer token on every request but GET /v1/health, and a failure is an
// HttpError whose text http_error_text gives.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/value.hpp"
#include "platform/http.hpp"
#include "sync/harness_sync.hpp"

namespace velka::sync {

enum class StatusCheck { kRefuseErrors, kNone };

class SyncRequests {
 public:
  SyncRequests(const platform::HttpClient& client, std::string_view server_url,
               std::string_view device_code)
      : client_(client), server_url_(server_url), device_code_(device_code) {}

  using Response = std::unique_ptr<platform::HttpResponse>;

  // `path` begins with a slash and may carry a query; a POST sends `body` as
  // JSON. With kRefuseErrors a status of 400 to 599 is a failure.
  std::expected<Response, HttpError> send(std::string method, std::string_view path,
                                          std::string body, StatusCheck check) const;
  // Reads the whole body as JSON.
  std::expected<json::Value, HttpError> read_json(platform::HttpResponse& response,
                                                  std::string_view path) const;
  std::expected<json::Value, HttpError> get_json(std::string_view path, StatusCheck check) const;
  // A POST of the JSON text whose reply body is read as JSON.
  std::expected<json::Value, HttpError> post_json(std::string_view path, std::string body,
                                                  StatusCheck check) const;

  std::string url(std::string_view path) const { return server_url_ + std::string(path); }

 private:
  const platform::HttpClient& client_;
  std::string server_url_;
  std::string device_code_;
};

// The request's failure as its message.
template <class T>
Result<T> or_text(std::expected<T, HttpError>&& result) {
  if (!result) return fail(http_error_text(result.error()));
  return std::move(*result);
}

// Whether the health reply's `features` is an array holding the text `name`;
// elements that are not texts never match.
bool features_hold(const json::Value& health, std::string_view name);

}  // namespace velka::sync
