// Signing in and out against a fake account service on loopback.
#include <gtest/gtest.h>

#include "app_driver/app_driver.hpp"
#include "fake_account/fake_account.hpp"
#include "i18n/i18n.hpp"
#include "store/secrets.hpp"

namespace pilsar::test {
namespace {

namespace msg = app::msg;

TEST(SignIn, SessionIsStoredAndSignOutForgetsIt) {
  testing::FakeAccount service;
  DriverOptions o;
  o.auth_url = service.base_url();
  AppDriver d(o);
  d.send(msg::SignInFieldChanged{"  ana@example.org \t", false});
  d.send(msg::SignInFieldChanged{" secret", true});
  service.set_password(" secret");
  d.send(msg::SignIn{});
  const auto logins = service.requests("POST", "/v1/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_NE(logins[0].body.find("\"ana@example.org\""), std::string::npos) << logins[0].body;
  ASSERT_TRUE(d.app().session) << d.app().sign_in.error.value_or("");
  EXPECT_FALSE(d.app().sign_in.running);
  EXPECT_TRUE(d.app().sign_in.email.empty() && d.app().sign_in.password.empty());
  EXPECT_TRUE(d.app().credentials);
  EXPECT_TRUE(store::read_secrets_file(d.data_dir()).contains("session"));
  EXPECT_EQ(service.requests("GET", "/v1/friends").size(), 1u) << "friends are asked for after sign-in";

  d.send(msg::SignOut{});
  EXPECT_FALSE(d.app().session);
  EXPECT_FALSE(d.app().credentials);
  EXPECT_FALSE(store::read_secrets_file(d.data_dir()).contains("session"));
  EXPECT_EQ(service.requests("POST", "/v1/logout").size(), 1u);
}

TEST(SignIn, WrongPasswordShowsTheServiceTextAndStaysSignedOut) {
  testing::FakeAccount service;
  DriverOptions o;
  o.auth_url = service.base_url();
  AppDriver d(o);
  d.send(msg::SignInFieldChanged{"ana@example.org", false});
  d.send(msg::SignInFieldChanged{"nope", true});
  d.send(msg::SignIn{});
  EXPECT_FALSE(d.app().session);
  ASSERT_TRUE(d.app().sign_in.error);
  EXPECT_FALSE(d.app().sign_in.error->empty());
  EXPECT_FALSE(d.app().notice.text) << "a failed sign-in is no notice";
}

TEST(Account, UnauthorizedReplySignsOutWithANotice) {
  testing::FakeAccount service;
  DriverOptions o;
  o.auth_url = service.base_url();
  AppDriver d(o);
  service.set_password("p");
  d.send(msg::SignInFieldChanged{"a@b.c", false});
  d.send(msg::SignInFieldChanged{"p", true});
  d.send(msg::SignIn{});
  ASSERT_TRUE(d.app().session);
  service.clear_requests();
  d.send(msg::FriendActionDone{std::unexpected(account::AccountError::unauthorized())});
  EXPECT_FALSE(d.app().session);
  EXPECT_EQ(d.app().sign_in.error, "Your session expired, sign in again");
  EXPECT_TRUE(service.requests("GET", "/v1/friends").empty());
  EXPECT_EQ(service.requests("POST", "/v1/logout").size(), 1u);
}

}  // namespace
}  // namespace pilsar::test
