/*
 * Keeps one identity certificate per AccountIdentity, shared by every copy through a shared_ptr to
 * a mutex-guarded slot. certificate reads the system clock and passes it to certificate_at.
 * certificate_at returns the slot's certificate while it is fresh. Otherwise it posts to the
 * service, decodes the base64 and then the record, and stores the result. The lock is taken once
 * around the check and once around the store, and is never held during the request.
 */
#include "account/identity.hpp"

#include <pilsar/protocol/error.hpp>
#include <pilsar/protocol/helpers.hpp>

#include <chrono>
#include <limits>
#include <mutex>
#include <optional>

namespace pilsar::account {

// Defined here and left incomplete in the header, so only this file creates or reads the slot.
class CertificateCache {
 public:
  struct Entry {
    protocol::IdentityCert cert;
    std::int64_t expires_at = 0;
  };
  std::mutex mutex;
  std::optional<Entry> entry;
};

namespace {

// Seconds before expiry at which a cached certificate stops being reused: one hour.
constexpr std::int64_t kReuseMargin = 3600;

bool still_fresh(std::int64_t now, std::int64_t expires_at) {
  // Keeps the subtraction below from underflowing, and treats such an expiry as stale. Example:
  // with expires_at 10000, now 6399 is fresh and now 6400 is not.
  if (expires_at < std::numeric_limits<std::int64_t>::min() + kReuseMargin) return false;
  return now < expires_at - kReuseMargin;
}

AccountError bad_certificate(const protocol::ProtocolError& e) {
  return AccountError::network("bad certificate: " + e.fmt_display());
}

}  // namespace

AccountIdentity::AccountIdentity(AccountClient c, std::string token, store::DeviceKey key)
    : client(std::move(c)),
      session_token(std::move(token)),
      certificate_cache(std::make_shared<CertificateCache>()),
      device_key(key) {}

AccountResult<protocol::IdentityCert> AccountIdentity::certificate() const {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return certificate_at(now.time_since_epoch().count());
}

AccountResult<protocol::IdentityCert> AccountIdentity::certificate_at(std::int64_t now) const {
  {
    std::lock_guard lock(certificate_cache->mutex);
    const auto& entry = certificate_cache->entry;
    if (entry && still_fresh(now, entry->expires_at)) return entry->cert;
  }
  auto req = client.request(http::Method::Post, "/v1/certificate");
  req.bearer(session_token).json("{}");
  auto resp = client.send<CertificateResp>(req);
  if (!resp) return std::unexpected(std::move(resp.error()));

  auto bytes = protocol::base64_decode(resp->certificate);
  if (!bytes) return std::unexpected(bad_certificate(protocol::ProtocolError::malformed("certificate base64")));
  auto cert = protocol::decode_record<protocol::IdentityCert>(*bytes);
  if (!cert) return std::unexpected(bad_certificate(protocol::ProtocolError::encoding(cert.error())));

  // Two callers that both found the slot stale each fetch a certificate, and whichever stores last
  // stays.
  std::lock_guard lock(certificate_cache->mutex);
  certificate_cache->entry = CertificateCache::Entry{*cert, resp->expires_at};
  return std::move(*cert);
}

void AccountIdentity::forget_certificate() const {
  std::lock_guard lock(certificate_cache->mutex);
  certificate_cache->entry.reset();
}

AccountResult<protocol::IdentityCert> AccountClient::certificate(const AccountIdentity& identity) {
  return identity.certificate();
}

void AccountClient::forget_certificate(const AccountIdentity& identity) { identity.forget_certificate(); }

// Takes a copy, but the copy shares the cache pointer, so the new certificate lands in the
// original's slot too.
AccountResult<protocol::IdentityCert> refresh_certificate_task(AccountIdentity identity) {
  return identity.certificate();
}

}  // namespace pilsar::account
