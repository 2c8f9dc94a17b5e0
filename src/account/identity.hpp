#pragma once
// The signed-in account as channel connections see it, and its identity
// certificate: fetched from the account service, shared by every copy of one
// AccountIdentity, and reused until an hour before it expires.
#include <cstdint>
#include <memory>
#include <string>

#include <pilsar/protocol/records.hpp>

#include "account/client.hpp"
#include "store/device_key.hpp"

namespace pilsar::account {

// The shared, lock-guarded slot: nothing, or a certificate with its expiry.
class CertificateCache;

class AccountIdentity {
 public:
  // Starts with a new, empty certificate cache.
  AccountIdentity(AccountClient client, std::string session_token, store::DeviceKey device_key);

  AccountClient client;
  std::string session_token;
  std::shared_ptr<CertificateCache> certificate_cache;
  store::DeviceKey device_key;

  // The cached certificate while now < expires_at - 3600, else a new one from
  // POST "/v1/certificate" (stored on success; a failure leaves the slot as it
  // was). Blocks: call from a worker or blocking pool. The lock is never held
  // while waiting on the network.
  AccountResult<protocol::IdentityCert> certificate() const;
  // The same with the caller's clock (Unix seconds).
  AccountResult<protocol::IdentityCert> certificate_at(std::int64_t now) const;
  // Empties the slot; the next certificate() asks the service.
  void forget_certificate() const;
};

// The name the application core uses for the same record.
using ChannelCredentials = AccountIdentity;

// certificate() on its own copy; the application wraps the result in its message.
AccountResult<protocol::IdentityCert> refresh_certificate_task(AccountIdentity identity);

}  // namespace pilsar::account
