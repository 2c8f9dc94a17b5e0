/*
 * Tests AccountIdentity, which gets an identity certificate by POST /v1/certificate to a
 * FakeAccount and keeps it in a cache. Each fixture points the fake at a fresh device key and a
 * fixed expiry before the test runs. The tests check that the service's signature verifies, that a
 * cached certificate is reused until an hour before it expires, and that the lowest expiry value
 * is treated as stale. They also check that copies share one cache, that failed replies leave the
 * cached entry alone, and that concurrent copies all get a valid certificate.
 */
#include <gtest/gtest.h>

#include <pilsar/protocol/helpers.hpp>
#include <pilsar/protocol/sign.hpp>

#include <limits>
#include <thread>

#include "account/identity.hpp"
#include "fake_account/fake_account.hpp"

namespace pilsar::account {
namespace {

using testing::FakeAccount;
using testing::Reply;

// The expiry the fake stamps on every certificate it issues; the reuse cases below are offsets
// from it.
constexpr std::int64_t kExpiry = 2'000'000'000;

class Identity : public ::testing::Test {
 protected:
  Identity() {
    fake.set_device_key(device.public_key);
    fake.set_certificate_expires_at(kExpiry);
  }

  // Counts the certificate POSTs the fake has recorded, so each cache miss adds one.
  std::size_t fetches() const { return fake.requests("POST", "/v1/certificate").size(); }

  FakeAccount fake;
  store::DeviceKey device = store::DeviceKey::generate();
  // Declared after fake and device, so both are initialised before the client and identity are
  // built from them.
  AccountIdentity identity{*AccountClient::make(fake.base_url(), ""), fake.token(), device};
};

TEST_F(Identity, FetchesACertificateTheServiceSigned) {
  auto cert = identity.certificate();
  ASSERT_TRUE(cert.has_value()) << cert.error().fmt();
  auto claims = protocol::verify_identity_cert(*cert, std::vector{fake.auth_key()});
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->device_key, device.public_key);
  EXPECT_EQ(claims->user_id.to_string(), FakeAccount::kUserId);

  auto seen = fake.requests("POST", "/v1/certificate");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(*seen[0].header("content-type"), "application/json");
  EXPECT_EQ(*seen[0].header("authorization"), "Bearer " + fake.token());
}

TEST_F(Identity, ReusesTheCertificateUntilAnHourBeforeItExpires) {
  struct Case {
    std::int64_t now;
    bool fetches;
  };
  // Traced: at kExpiry - 3601 the certificate has 3601 s left and is reused, but at kExpiry - 3600
  // exactly an hour is left and it is fetched again, so the hour boundary counts as stale.
  const Case cases[] = {
      {kExpiry - 100000, false},
      {kExpiry - 3601, false},
      {kExpiry - 3600, true},
      {kExpiry - 1, true},
      {kExpiry + 5, true},
  };
  for (const auto& c : cases) {
    // Each case starts from an emptied cache, fills it at a time well before expiry, then clears
    // the log so only the lookup under test is counted.
    identity.forget_certificate();
    ASSERT_TRUE(identity.certificate_at(kExpiry - 200000).has_value());
    fake.clear_requests();
    auto cert = identity.certificate_at(c.now);
    ASSERT_TRUE(cert.has_value());
    EXPECT_EQ(fetches(), c.fetches ? 1u : 0u) << "now = expiry " << c.now - kExpiry;
  }
}

TEST_F(Identity, AnExpiryAtTheLowestValueIsStaleNotAnOverflow) {
  // Subtracting an hour from this expiry would overflow; both lookups, even at now = min, must
  // still fetch, which gives two fetches.
  fake.set_certificate_expires_at(std::numeric_limits<std::int64_t>::min());
  ASSERT_TRUE(identity.certificate_at(0).has_value());
  ASSERT_TRUE(identity.certificate_at(std::numeric_limits<std::int64_t>::min()).has_value());
  EXPECT_EQ(fetches(), 2u);
}

TEST_F(Identity, CopiesShareOneCacheAndForgettingEmptiesIt) {
  AccountIdentity copy = identity;
  ASSERT_TRUE(copy.certificate_at(0).has_value());
  ASSERT_TRUE(identity.certificate_at(0).has_value());
  EXPECT_EQ(fetches(), 1u);

  copy.forget_certificate();
  // After the copy forgets, the static lookup on the original fetches again, which shows
  // forgetting emptied the shared cache.
  ASSERT_TRUE(AccountClient::certificate(identity).has_value());
  EXPECT_EQ(fetches(), 2u);

  // A new sign-in gets a new, empty cache.
  AccountIdentity fresh(identity.client, identity.session_token, device);
  ASSERT_TRUE(fresh.certificate_at(0).has_value());
  EXPECT_EQ(fetches(), 3u);
}

TEST_F(Identity, BadRepliesLeaveTheSlotAsItWas) {
  ASSERT_TRUE(identity.certificate_at(0).has_value());
  const auto kept = *identity.certificate_at(0);
  struct Case {
    std::string body;
    int status;
    AccountError error;
  };
  // Undecodable base64, a truncated record, a reply without expires_at, and a 401 each map to
  // their own error.
  const Case cases[] = {
      {R"({"certificate":"not base64!","expires_at":1})", 200,
       AccountError::network("bad certificate: malformed: certificate base64")},
      {R"({"certificate":"AAA=","expires_at":1})", 200,
       AccountError::network("bad certificate: encoding error: Hit the end of buffer, expected more data")},
      {R"({"certificate":"AAAA"})", 200, AccountError::unreadable("error decoding response body")},
      {R"({"error":"unauthorized","message":"gone"})", 401, AccountError::unauthorized()},
  };
  for (const auto& c : cases) {
    fake.push_reply("POST", "/v1/certificate", Reply::json(c.status, c.body));
    auto r = identity.certificate_at(kExpiry);  // stale: must ask
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
    // The old entry is still there for a time it suits.
    auto again = identity.certificate_at(0);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, kept);
  }

  // Extra keys in the reply are fine.
  fake.set_certificate_json(R"({"certificate":")" + protocol::base64_encode(protocol::encode_record(kept)) +
                            R"(","expires_at":5,"note":"x"})");
  // Forgetting forces the next lookup to read this reply; it decodes to the same record, so it
  // equals kept.
  identity.forget_certificate();
  EXPECT_EQ(*identity.certificate_at(0), kept);
}

TEST_F(Identity, ConcurrentSessionsAllGetACertificate) {
  std::vector<std::thread> threads;
  // Every slot starts as an error, so a thread that never writes its slot fails the check below.
  std::vector<AccountResult<protocol::IdentityCert>> results(8, std::unexpected(AccountError::unauthorized()));
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Each thread captures its own copy of identity by value, and all copies share one cache.
    threads.emplace_back([&, i, copy = identity] { results[i] = copy.certificate_at(0); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(protocol::verify_identity_cert(*r, std::vector{fake.auth_key()}).has_value());
  }
  const auto sent = fetches();
  EXPECT_GE(sent, 1u);
  // Concurrent misses may each send a fetch, so anything from one fetch up to one per thread is
  // accepted.
  EXPECT_LE(sent, results.size());
  ASSERT_TRUE(refresh_certificate_task(identity).has_value());
  EXPECT_EQ(fetches(), sent);  // the cache answers now
}

}  // namespace
}  // namespace pilsar::account
