// The pure parts: failure texts, the back-off rule, the hello decisions, the
// address text and the media slot's text.
#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "net/records.hpp"
#include "net/session.hpp"

namespace pilsar::net {
namespace {

using protocol::RejectReason;
using protocol::ServerMessage;
using F = JoinFailure;

// Sets the global UI_LANGUAGE for its scope and puts 0 back on destruction, so a Spanish check
// can't leak into the next case; as the expectations show, 0 gives the English texts and 1 the
// Spanish ones.
struct Language {
  explicit Language(std::uint8_t l) { UI_LANGUAGE = l; }
  ~Language() { UI_LANGUAGE = 0; }
};

// Each failure kind maps to one fixed text per language; several distinct rejection reasons
// (InvalidProof, InvalidCertificate, CertificateExpired) share the same identity text, while
// Removed{true} and Rejected Banned get different wording.
TEST(JoinFailureText, BothLanguages) {
  struct Case {
    JoinFailure failure;
    const char* en;
    const char* es;
  };
  const Case cases[] = {
      {{F::Rejected{{RejectReason::InvalidProof}}}, "The server didn't accept your identity",
       "El servidor no aceptó tu identidad"},
      {{F::Rejected{RejectReason::version_mismatch(1)}}, "This server runs a different version of pilsar",
       "Este servidor usa otra versión de pilsar"},
      {{F::Rejected{{RejectReason::ServerFull}}}, "The channel is full", "El canal está lleno"},
      {{F::Removed{true}}, "You were banned from this channel", "Te bloquearon en este canal"},
      {{F::Removed{false}}, "You were kicked from this channel", "Te expulsaron de este canal"},
      {{F::Unreachable{"timed out"}}, "Couldn't connect. Check the address and that the UDP port is open.",
       "No se pudo conectar. Revisa la dirección y que el puerto UDP esté abierto."},
      {{F::ClientTooOld{}}, "This channel needs a newer pilsar. Update the app to join.",
       "Este canal necesita un pilsar más nuevo. Actualiza la app para entrar."},
      {{F::SessionExpired{}}, "Your session expired", "Tu sesión expiró"},
      {{F::Rejected{{RejectReason::InvalidCertificate}}}, "The server didn't accept your identity",
       "El servidor no aceptó tu identidad"},
      {{F::Rejected{{RejectReason::CertificateExpired}}}, "The server didn't accept your identity",
       "El servidor no aceptó tu identidad"},
      {{F::Rejected{{RejectReason::Banned}}}, "You're banned from this channel", "Estás bloqueado en este canal"},
      {{F::Rejected{{RejectReason::InviteRequired}}}, "This channel requires an invite",
       "Este canal requiere una invitación"},
      {{F::Rejected{{RejectReason::InvalidInvite}}}, "The invite isn't valid or has expired",
       "La invitación no es válida o ya expiró"},
      {{F::Rejected{{RejectReason::PasswordRequired}}}, "This channel has a password", "Este canal tiene contraseña"},
      {{F::Rejected{{RejectReason::WrongPassword}}}, "Wrong password", "Contraseña incorrecta"},
      {{F::Rejected{{RejectReason::Unclaimed}}}, "This server doesn't have an owner yet",
       "Este servidor todavía no tiene dueño"},
      {{F::Rejected{{RejectReason::TooManyAttempts}}}, "Too many attempts, wait a minute",
       "Demasiados intentos, espera un minuto"},
      {{F::IdentityChanged{}}, "This server's identity changed. If you didn't expect that, it could be an impostor.",
       "La identidad de este servidor cambió. Si no lo esperabas, podría ser un impostor."},
      {{F::EmailUnverified{}},
       "Confirm your email to join channels. Open the link we sent you, or resend it from your account.",
       "Confirma tu email para entrar a canales. Abre el enlace que te mandamos, o reenvíalo desde tu cuenta."},
      {{F::SignedInElsewhere{}}, "You opened this channel from another app or device. Retry to use it here instead.",
       "Abriste este canal desde otra app o dispositivo. Reintenta para usarlo aquí en su lugar."},
      {{F::ServerTooOld{}}, "This channel's server is too old for your app. Ask its owner to update it.",
       "El servidor de este canal es demasiado antiguo para tu app. Pídele al dueño que lo actualice."},
  };
  // The English check runs before the guard exists; the guard is declared inside the loop body, so
  // it ends with each iteration and the next case starts in English again.
  for (const auto& c : cases) {
    EXPECT_EQ(join_failure_text(c.failure), c.en);
    Language spanish(1);
    EXPECT_EQ(join_failure_text(c.failure), c.es);
  }
}

// after() turns one session outcome into either a delay or a final failure, and waited() records
// that the delay was served; delays are counted in whole seconds here.
TEST(ConnectionLoop, BackOffSchedule) {
  using std::chrono::seconds;
  const SessionOutcome retry{SessionOutcome::Retry{"timed out"}};
  const protocol::Fingerprint fp{{9}};

  // Never reached, not pinned: 1 s, 2 s, then give up with the last text.
  ConnectionLoopState fresh;
  std::vector<std::int64_t> delays;
  // Without a pin only two retries happen: the first after() gives 1 s, the second 2 s, and the
  // third returns a failure instead of a delay.
  for (int i = 0; i < 2; ++i) {
    auto next = fresh.after(retry);
    ASSERT_FALSE(next.failure);
    delays.push_back(next.delay.count());
    fresh.waited();
  }
  EXPECT_EQ(delays, (std::vector<std::int64_t>{1, 2}));
  // The give-up failure wraps the last Retry text as Unreachable, so the user sees why the final
  // attempt failed.
  EXPECT_EQ(fresh.after(retry).failure, (JoinFailure{F::Unreachable{"timed out"}}));

  // Pinned: retried forever, capped at 30 s.
  ConnectionLoopState pinned;
  // Once pinned the loop never gives up; the delay doubles 1, 2, 4, 8, 16, and the next doubling
  // (32) is held at 30, where it stays.
  pinned.pin = fp;
  delays.clear();
  for (int i = 0; i < 8; ++i) {
    auto next = pinned.after(retry);
    ASSERT_FALSE(next.failure);
    delays.push_back(next.delay.count());
    pinned.waited();
  }
  EXPECT_EQ(delays, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 30, 30, 30}));

  // A session that reached the server pins it, drops the credentials and
  // starts the delays again at 1 s.
  ConnectionLoopState reached;
  // Credentials are set so the test can show that a Closed outcome clears them.
  reached.credentials = Credentials{"inv", "pw"};
  // One retry and two waits move the schedule along, so the 1 s that follows proves Closed
  // restarts the count.
  reached.after(retry);
  reached.waited();
  reached.waited();
  // Closed carries the fingerprint the session met, and after() stores it as the pin; being
  // pinned, the loop will no longer give up after the next retry.
  auto next = reached.after(SessionOutcome{SessionOutcome::Closed{fp}});
  EXPECT_EQ(next.delay, seconds(1));
  EXPECT_EQ(reached.pin, fp);
  EXPECT_FALSE(reached.credentials.invite);
  EXPECT_FALSE(reached.credentials.password);
  reached.waited();
  // The count goes on from the reset: the first retry after Closed is the second step, 2 s.
  EXPECT_EQ(reached.after(retry).delay, seconds(2));

  // A Fatal outcome ends the loop on the first call, passing its failure through unchanged with no
  // delay.
  ConnectionLoopState fatal;
  EXPECT_EQ(fatal.after(SessionOutcome{SessionOutcome::Fatal{{F::SessionExpired{}}}}).failure,
            JoinFailure{F::SessionExpired{}});
}

// hello_version_outcome returns no outcome when the session may go on; unreadable payloads,
// including an empty one, are retried, while two readable payloads end the session as fatal, one
// for each side being too old.
TEST(Hello, ProtocolNumberDecisions) {
  struct Case {
    std::vector<std::uint8_t> payload;
    // Outcomes are compared by their debug text, and a null result maps to "", matching the empty
    // expected text.
    std::string outcome;  // empty: go on
  };
  const Case cases[] = {
      {{}, R"(Retry("unreadable hello"))"},
      {{0x80}, R"(Retry("unreadable hello"))"},
      {{0xff, 0xff, 0x04}, R"(Retry("unreadable hello"))"},
      {{0x01, 0x00}, "Fatal(ServerTooOld)"},
      {{0x03}, "Fatal(ClientTooOld)"},
      {{0x02}, ""},
  };
  for (const auto& c : cases) {
    auto o = hello_version_outcome(c.payload);
    EXPECT_EQ(o ? o->fmt_debug() : "", c.outcome);
  }
}

// Welcome lets the session go on; CertificateExpired and TooManyAttempts are retried, version
// mismatches are fatal with the side named by the mismatch value, other rejections are fatal with
// their reason, and any other message is retried as unexpected.
TEST(Hello, ReplyDecisions) {
  auto rejected = [](RejectReason r) { return ServerMessage{ServerMessage::Rejected{r}}; };
  struct Case {
    ServerMessage reply;
    std::string outcome;
  };
  const Case cases[] = {
      {ServerMessage{ServerMessage::Welcome{}}, ""},
      {rejected({RejectReason::CertificateExpired}), R"(Retry("certificate expired"))"},
      {rejected({RejectReason::TooManyAttempts}), R"(Retry("too many attempts"))"},
      {rejected(RejectReason::version_mismatch(0)), "Fatal(ServerTooOld)"},
      {rejected(RejectReason::version_mismatch(1)), "Fatal(ServerTooOld)"},
      {rejected(RejectReason::version_mismatch(2)), "Fatal(ClientTooOld)"},
      {rejected({RejectReason::Banned}), "Fatal(Rejected(Banned))"},
      {ServerMessage{ServerMessage::SignedInElsewhere{}}, R"(Retry("unexpected SignedInElsewhere"))"},
  };
  for (const auto& c : cases) {
    auto o = hello_reply_outcome(c.reply);
    EXPECT_EQ(o ? o->fmt_debug() : "", c.outcome);
  }
}

// A host containing colons is bracketed so the port separator can't be read as part of the
// address; names and IPv4 hosts are joined to the port as they are.
TEST(Session, AddressText) {
  EXPECT_EQ(address_text("::1", 7700), "[::1]:7700");
  EXPECT_EQ(address_text("chat.example.org", 443), "chat.example.org:443");
  EXPECT_EQ(address_text("127.0.0.1", 1), "127.0.0.1:1");
}

// Certificate errors split three ways: unauthorized is a fatal SessionExpired, the server's
// email_unverified error is a fatal EmailUnverified, and anything else, such as a network error,
// is retried.
TEST(Session, CertificateErrors) {
  using account::AccountError;
  EXPECT_EQ(certificate_outcome(AccountError::unauthorized()).fmt_debug(), "Fatal(SessionExpired)");
  EXPECT_EQ(certificate_outcome(AccountError::server({"email_unverified", "x"})).fmt_debug(),
            "Fatal(EmailUnverified)");
  auto other = certificate_outcome(AccountError::network("offline"));
  ASSERT_TRUE(other.is<SessionOutcome::Retry>());
  // rfind from position 0 matches only at the start, so this checks that the retry text begins
  // with "certificate: ".
  EXPECT_EQ(other.get_if<SessionOutcome::Retry>()->text.rfind("certificate: ", 0), 0u);
}

// A MediaSlot that was never filled reports a "not connected" error in the current UI language.
TEST(MediaSlot, EmptySlotText) {
  MediaSlot slot;
  EXPECT_EQ(slot.get().error(), "Not connected");
  Language spanish(1);
  EXPECT_EQ(slot.get().error(), "Sin conexión");
  // size() counts bytes: twelve characters, with the accented letter taking two bytes in UTF-8,
  // give 13.
  EXPECT_EQ(slot.get().error().size(), 13u);
}

}  // namespace
}  // namespace pilsar::net
