/*
 * Sends requests to the sync server and turns failures into an HttpError that carries the address.
 * get_json and post_json chain two steps: send builds the request and checks the status, then
 * read_json reads and parses the body; a failure in the first step skips the second. The methods
 * are const and keep nothing between calls. The client is held by reference, so it must outlive
 * the object.
 */
#include "sync/sync_requests.hpp"

#include <utility>

#include "json/parse.hpp"

namespace velka::sync {

namespace {

// kBadUrl has no counterpart here and falls together with kOther; the callers pass the failure's
// own text along, so that detail is kept.
HttpError::Kind error_kind(platform::HttpFailureKind kind) {
  switch (kind) {
    case platform::HttpFailureKind::kTimeout:
      return HttpError::Kind::kTimeout;
    case platform::HttpFailureKind::kConnect:
      return HttpError::Kind::kConnect;
    case platform::HttpFailureKind::kTls:
      return HttpError::Kind::kTls;
    case platform::HttpFailureKind::kBadUrl:
    case platform::HttpFailureKind::kOther:
      break;
  }
  return HttpError::Kind::kOther;
}

// Whether a status counts as an error of the client's status check.
bool is_error_status(int status) {
  return status >= 400 && status <= 599;
}

}  // namespace

std::expected<SyncRequests::Response, HttpError> SyncRequests::send(std::string method,
                                                                    std::string_view path,
                                                                    std::string body,
                                                                    StatusCheck check) const {
  platform::HttpRequest request;
  request.method = std::move(method);
  request.url = url(path);
  // The match is exact: a POST to this path, or the path with a query added, still carries the
  // device code.
  bool health = request.method == "GET" && path == "/v1/health";
  if (!health) request.headers.emplace_back("Authorization", "Bearer " + device_code_);
  // A body passed with another method is dropped, which is why get_json can hand over an empty
  // one.
  if (request.method == "POST") {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }
  auto response = client_.send(request);
  if (!response) {
    // Status 0 marks a failure without an HTTP status; only the kStatus error below carries a real
    // one.
    return std::unexpected(
        HttpError{error_kind(response.error().kind), request.url, 0, response.error().text});
  }
  int status = (*response)->status();
  // With kNone a reply such as 404 is returned like a success, so the caller can read its body.
  if (check == StatusCheck::kRefuseErrors && is_error_status(status)) {
    return std::unexpected(HttpError{HttpError::Kind::kStatus, request.url, status, {}});
  }
  return std::move(*response);
}

std::expected<json::Value, HttpError> SyncRequests::read_json(platform::HttpResponse& response,
                                                              std::string_view path) const {
  // In effect no limit: this is the largest cap to which one can still be added without wrapping
  // to zero.
  auto body = response.read_capped(std::string::npos - 1);
  if (!body) {
    return std::unexpected(
        HttpError{error_kind(body.error().kind), url(path), 0, body.error().text});
  }
  auto value = json::parse(*body);
  if (!value)
    return std::unexpected(HttpError{HttpError::Kind::kJson, url(path), 0, value.error()});
  return std::move(*value);
}

std::expected<json::Value, HttpError> SyncRequests::get_json(std::string_view path,
                                                             StatusCheck check) const {
  auto response = send("GET", path, {}, check);
  if (!response) return std::unexpected(std::move(response.error()));
  return read_json(**response, path);
}

std::expected<json::Value, HttpError> SyncRequests::post_json(std::string_view path,
                                                              std::string body,
                                                              StatusCheck check) const {
  auto response = send("POST", path, std::move(body), check);
  if (!response) return std::unexpected(std::move(response.error()));
  return read_json(**response, path);
}

// Stops at the first match. The comparison is exact, including case, and a missing `features`
// member gives false.
bool features_hold(const json::Value& health, std::string_view name) {
  const json::Value* features = health.find("features");
  if (features == nullptr || !features->is_array()) return false;
  for (const json::Value& item : features->as_array()) {
    if (const std::string* text = item.get_string(); text != nullptr && *text == name) return true;
  }
  return false;
}

}  // namespace velka::sync
