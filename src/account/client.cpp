/*
 * Builds and sends requests to the account API and turns the replies into typed records or an
 * AccountError. request() sets the URL, the reply size limits and the language header, and bearer
 * and json add to that. exchange sends it through the http client and maps transport failures and
 * non-2xx replies to errors. send then decodes a 2xx body as the requested type. AccountError's
 * fmt gives the localized text for users, and debug gives a structural rendering.
 */
#include "account/client.hpp"

#include <fmt/format.h>

#include "i18n/i18n.hpp"

namespace pilsar::account {

namespace {

constexpr auto kTimeout = std::chrono::seconds(15);

// Every trailing slash is removed, so a base ending in "/" or "//" gives the same string.
std::string trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string status_text(int status) {
  auto phrase = http::reason_phrase(status);
  // A status with no known phrase prints as "HTTP <status> <unknown status code>".
  return fmt::format("HTTP {} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

std::string escaped_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // A quote or backslash gets a backslash before it, so a"b comes out as "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string AccountError::fmt() const {
  switch (kind_) {
    case Kind::Unauthorized: return tr("your session expired, sign in again", "tu sesión expiró, vuelve a entrar");
    case Kind::Network:
      return trf("couldn't reach the identity server ({})", "no se pudo contactar al servidor de identidad ({})", text_);
    // Server errors fall through to the code table below.
    case Kind::Server: break;
  }
  struct Row {
    const char* code;
    const char* en;
    const char* es;
  };
  static constexpr Row rows[] = {
      {"blocked", "You blocked this person; unblock them first", "Bloqueaste a esta persona; desbloquéala primero"},
      {"not_found", "No account with that username", "No hay una cuenta con ese usuario"},
      {"rate_limited", "too many attempts, wait a minute", "demasiados intentos, espera un minuto"},
      {"account_blocked", "pilsar blocked this account for breaking its terms",
       "pilsar bloqueó esta cuenta por romper sus términos"},
      {"email_unverified", "confirm your email before joining channels", "confirma tu email antes de entrar a canales"},
      {"too_many_requests", "Too many friend requests waiting for an answer",
       "Demasiadas solicitudes de amistad sin responder"},
      {"invalid_credentials", "wrong username or password", "usuario o contraseña incorrectos"},
  };
  for (const auto& row : rows) {
    // Codes must match exactly; an unknown code shows the server's own message as it came.
    if (body_.error == row.code) return tr(row.en, row.es);
  }
  return body_.message;
}

std::string AccountError::debug() const {
  switch (kind_) {
    case Kind::Unauthorized: return "Unauthorized";
    case Kind::Server:
      return "Server(ErrBody { error: " + escaped_quoted(body_.error) + ", message: " + escaped_quoted(body_.message) +
             " })";
    case Kind::Network: return "Network(" + escaped_quoted(text_) + ")";
  }
  // Reached only if kind_ holds a value outside the three enumerators.
  return "Unauthorized";
}

std::string account_error_text(const AccountError& error) { return error.fmt(); }

AccountRequest& AccountRequest::bearer(std::string_view token) {
  request_.header("Authorization", "Bearer " + std::string(token));
  return *this;
}

AccountRequest& AccountRequest::json(std::string body) {
  request_.header("Content-Type", "application/json");
  request_.body = std::move(body);
  return *this;
}

std::expected<AccountClient, std::string> AccountClient::make(std::string_view api_base, std::string_view web_base,
                                                              http::ClientOptions extra) {
  // The user agent and timeout replace whatever the caller set in extra; the other options pass
  // through.
  extra.user_agent = std::string(kUserAgent);
  extra.timeout = kTimeout;
  auto client = http::Client::make(std::move(extra));
  if (!client) return std::unexpected(client.error());
  return AccountClient(trim_slashes(api_base), trim_slashes(web_base), std::move(*client));
}

AccountRequest AccountClient::request(http::Method method, std::string_view path) const {
  AccountRequest r;
  r.request_.method = method;
  // path is appended to the slash-trimmed base as is, so it must supply the separating slash.
  r.request_.url = api_base + std::string(path);
  r.request_.max_body = kMaxReplyBytes;
  r.request_.max_error_body = kMaxErrorBytes;
  // The language is read on each request, so a language change applies from the next call.
  r.request_.header("Accept-Language", spanish() ? "es" : "en");
  return r;
}

AccountError error_from_reply(int status, std::string_view body) {
  auto err = read_json<ErrBody>(body);
  // A body that does not parse as ErrBody becomes a network error carrying only the status line.
  if (!err) return AccountError::network(status_text(status));
  // Only a 401 whose code is "unauthorized" becomes Unauthorized; any other 401 stays a server
  // error and goes through the code table.
  if (status == 401 && err->error == "unauthorized") return AccountError::unauthorized();
  return AccountError::server(std::move(*err));
}

std::expected<http::Response, AccountError> AccountClient::exchange(const AccountRequest& request) const {
  auto reply = http.send(request.http_request());
  if (!reply) {
    const auto& e = reply.error();
    // A failed error body still reports its status.
    if (e.kind == http::ErrorKind::Body && (e.status < 200 || e.status > 299)) {
      return std::unexpected(AccountError::network(status_text(e.status)));
    }
    // A 2xx body that could not be read is reported as unreadable; any other failure becomes a
    // network error with the client's text.
    if (e.kind == http::ErrorKind::Body) return std::unexpected(AccountError::unreadable(e.text()));
    return std::unexpected(AccountError::network(e.text()));
  }
  // A non-2xx reply read in full goes to error_from_reply, so its JSON body decides the error
  // kind.
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(error_from_reply(reply->status, reply->body));
  }
  return std::move(*reply);
}

template <class T>
AccountResult<T> AccountClient::send(const AccountRequest& request) const {
  auto reply = exchange(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // A 2xx body that fails to decode as T gets a fixed error text instead of the decoder's detail.
  auto record = read_json<T>(reply->body);
  if (!record) return std::unexpected(AccountError::unreadable("error decoding response body"));
  return std::move(*record);
}

// send is defined only in this file, so each record type used elsewhere needs an explicit
// instantiation in this list.
template AccountResult<User> AccountClient::send<User>(const AccountRequest&) const;
template AccountResult<Friends> AccountClient::send<Friends>(const AccountRequest&) const;
template AccountResult<AuthKeySet> AccountClient::send<AuthKeySet>(const AccountRequest&) const;
template AccountResult<Asked> AccountClient::send<Asked>(const AccountRequest&) const;
template AccountResult<Session> AccountClient::send<Session>(const AccountRequest&) const;
template AccountResult<WebLoginResp> AccountClient::send<WebLoginResp>(const AccountRequest&) const;
template AccountResult<CertificateResp> AccountClient::send<CertificateResp>(const AccountRequest&) const;

AccountResult<void> AccountClient::send_for_status(const AccountRequest& request) const {
  auto reply = exchange(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The reply body is ignored; only the 2xx outcome counts.
  return {};
}

AccountResult<Asked> AccountClient::post_for_status(std::string_view path, std::string json_body,
                                                    std::optional<std::string_view> token) const {
  auto req = request(http::Method::Post, path);
  if (token) req.bearer(*token);
  req.json(std::move(json_body));
  // The reply must decode as Asked; a 2xx with any other body is an unreadable error.
  return send<Asked>(req);
}

std::string AccountClient::web_page_url(std::string_view path) const {
  // Gives web_base, then "/lang/es" or "/lang/en", then path appended as is.
  return fmt::format("{}/lang/{}{}", web_base, spanish() ? "es" : "en", path);
}

}  // namespace pilsar::account
