/*
 * Turns join failures and server reject reasons into localized user texts, and renders network
 * events and session outcomes as debug strings. It also wires a channel's slot objects into a
 * session config. ConnectionLoopState keeps the reconnect state: the pinned fingerprint, one-time
 * credentials and a doubling retry delay. after() decides after each session whether to stop with
 * a failure or wait, and waited() grows the wait.
 */
#include "net/records.hpp"

#include <fmt/format.h>

#include <pilsar/protocol/debug.hpp>

#include "i18n/i18n.hpp"
#include "screen/hub.hpp"
#include "net/voice_sink.hpp"

namespace pilsar::net {

namespace {

// Merges lambdas into one callable so std::visit picks the matching overload for each alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::string rejected_text(const protocol::RejectReason& reason) {
  using R = protocol::RejectReason;
  // Every case returns. A reason value outside the enumerators falls through to the identity text
  // below.
  switch (reason.kind) {
    case R::VersionMismatch:
      return tr("This server runs a different version of pilsar", "Este servidor usa otra versión de pilsar");
    case R::InvalidCertificate:
    // The three certificate and proof reasons share one text.
    case R::CertificateExpired:
    case R::InvalidProof:
      return tr("The server didn't accept your identity", "El servidor no aceptó tu identidad");
    case R::Banned:
      return tr("You're banned from this channel", "Estás bloqueado en este canal");
    case R::InviteRequired:
      return tr("This channel requires an invite", "Este canal requiere una invitación");
    case R::InvalidInvite:
      return tr("The invite isn't valid or has expired", "La invitación no es válida o ya expiró");
    case R::PasswordRequired:
      return tr("This channel has a password", "Este canal tiene contraseña");
    case R::WrongPassword:
      return tr("Wrong password", "Contraseña incorrecta");
    case R::Unclaimed:
      return tr("This server doesn't have an owner yet", "Este servidor todavía no tiene dueño");
    case R::TooManyAttempts:
      return tr("Too many attempts, wait a minute", "Demasiados intentos, espera un minuto");
    case R::ServerFull:
      return tr("The channel is full", "El canal está lleno");
  }
  return tr("The server didn't accept your identity", "El servidor no aceptó tu identidad");
}

}  // namespace

ChannelSlots ChannelSlots::make() {
  // Each call builds a fresh voice transport, voice sink, media slot and screen hub, so separate
  // ChannelSlots values do not share them.
  return ChannelSlots{audio::VoiceTransport{}, std::make_shared<VoiceSink>(), std::make_shared<MediaSlot>(),
                      std::make_shared<ScreenHub>()};
}

void SessionConfig::use_slots(const ChannelSlots& slots) {
  // Copies all four handles from the slots into the config.
  voice = slots.voice;
  voice_sink = slots.voice_sink;
  media = slots.media;
  screen = slots.screen;
}

std::string join_failure_text(const JoinFailure& failure) {
  using F = JoinFailure;
  // std::visit needs a lambda for each alternative of the failure, so a new alternative without a
  // text here does not compile.
  return std::visit(
      Overloaded{
          [](const F::Rejected& r) { return rejected_text(r.reason); },
          [](const F::Removed& r) {
            // banned picks between the ban wording and the kick wording of a removal.
            return r.banned ? tr("You were banned from this channel", "Te bloquearon en este canal")
                            : tr("You were kicked from this channel", "Te expulsaron de este canal");
          },
          [](const F::IdentityChanged&) {
            return tr("This server's identity changed. If you didn't expect that, it could be an impostor.",
                      "La identidad de este servidor cambió. Si no lo esperabas, podría ser un impostor.");
          },
          [](const F::SessionExpired&) { return tr("Your session expired", "Tu sesión expiró"); },
          [](const F::EmailUnverified&) {
            return tr("Confirm your email to join channels. Open the link we sent you, or resend it from your "
                      "account.",
                      "Confirma tu email para entrar a canales. Abre el enlace que te mandamos, o reenvíalo desde "
                      "tu cuenta.");
          },
          [](const F::Unreachable&) {
            return tr("Couldn't connect. Check the address and that the UDP port is open.",
                      "No se pudo conectar. Revisa la dirección y que el puerto UDP esté abierto.");
          },
          [](const F::SignedInElsewhere&) {
            return tr("You opened this channel from another app or device. Retry to use it here instead.",
                      "Abriste este canal desde otra app o dispositivo. Reintenta para usarlo aquí en su lugar.");
          },
          [](const F::ServerTooOld&) {
            return tr("This channel's server is too old for your app. Ask its owner to update it.",
                      "El servidor de este canal es demasiado antiguo para tu app. Pídele al dueño que lo actualice.");
          },
          [](const F::ClientTooOld&) {
            return tr("This channel needs a newer pilsar. Update the app to join.",
                      "Este canal necesita un pilsar más nuevo. Actualiza la app para entrar.");
          },
      },
      failure.value);
}

std::string JoinFailure::fmt_debug() const {
  // Doubled braces are escapes in fmt, so a removal prints as "Removed { banned: true }".
  return std::visit(Overloaded{
                        [](const Rejected& r) { return "Rejected(" + protocol::fmt_debug(r.reason) + ")"; },
                        [](const Removed& r) { return fmt::format("Removed {{ banned: {} }}", r.banned); },
                        [](const IdentityChanged&) { return std::string("IdentityChanged"); },
                        [](const SessionExpired&) { return std::string("SessionExpired"); },
                        [](const EmailUnverified&) { return std::string("EmailUnverified"); },
                        [](const Unreachable& u) { return "Unreachable(" + protocol::fmt_debug(u.text) + ")"; },
                        [](const SignedInElsewhere&) { return std::string("SignedInElsewhere"); },
                        [](const ServerTooOld&) { return std::string("ServerTooOld"); },
                        [](const ClientTooOld&) { return std::string("ClientTooOld"); },
                    },
                    value);
}

std::string NetEvent::fmt_debug() const {
  return std::visit(Overloaded{
                        [](const Connecting&) { return std::string("Connecting"); },
                        [](const Connected& c) { return fmt::format("Connected({})", c.fingerprint.fmt_display()); },
                        [](const Server& s) { return "Server(" + s.message.fmt_debug() + ")"; },
                        [](const Retrying& r) {
                          // The delay is shown in whole milliseconds: 1.5 s prints as
                          // "Retrying(1500ms)".
                          return fmt::format("Retrying({}ms)",
                                             std::chrono::duration_cast<std::chrono::milliseconds>(r.delay).count());
                        },
                        [](const Failed& f) { return "Failed(" + f.failure.fmt_debug() + ")"; },
                    },
                    value);
}

std::string SessionOutcome::fmt_debug() const {
  return std::visit(Overloaded{
                        [](const Closed& c) { return "Closed(" + c.fingerprint.fmt_display() + ")"; },
                        [](const Fatal& f) { return "Fatal(" + f.failure.fmt_debug() + ")"; },
                        [](const Retry& r) { return "Retry(" + protocol::fmt_debug(r.text) + ")"; },
                    },
                    value);
}

ConnectionLoopState ConnectionLoopState::from(const SessionConfig& config) {
  ConnectionLoopState s;
  // Starts from the config's pinned fingerprint, if any, and its invite and password. The other
  // fields keep their defaults.
  s.pin = config.fingerprint;
  s.credentials = Credentials{config.invite, config.password};
  return s;
}

ConnectionLoopState::Next ConnectionLoopState::after(const SessionOutcome& outcome) {
  // A fatal outcome ends the loop with its failure and no delay.
  if (const auto* fatal = outcome.get_if<SessionOutcome::Fatal>()) return Next{fatal->failure, {}};
  // Only a channel that was never connected and has no pin gives up; once the delay reaches 4 s,
  // the Retry's text becomes an Unreachable failure. Starting from 1 s, with waited() after each
  // wait, the delays are 1 s and 2 s, and the third Retry sees 4 s.
  if (const auto* retry = outcome.get_if<SessionOutcome::Retry>()) {
    // A channel never reached and never pinned is tried three times.
    if (!connected_once && !pin && delay >= std::chrono::seconds(4))
      return Next{JoinFailure{JoinFailure::Unreachable{retry->text}}, {}};
    // Other retries wait the current delay unchanged; only waited() grows it.
    return Next{std::nullopt, delay};
  }
  // Closed is the only alternative left after the Fatal and Retry checks, so std::get does not
  // throw here.
  const auto& closed = std::get<SessionOutcome::Closed>(outcome.value);
  // A session that closed normally pins the fingerprint it saw and drops the invite and password,
  // so later joins go without them. Setting connected_once turns off the give-up rule, and the
  // delay resets to 1 s.
  pin = closed.fingerprint;
  credentials = Credentials{};
  connected_once = true;
  delay = std::chrono::seconds(1);
  return Next{std::nullopt, delay};
}

// Doubles and caps at 30 s: 1, 2, 4, 8, 16, then 32 becomes 30 and stays there.
void ConnectionLoopState::waited() { delay = std::min(delay * 2, std::chrono::seconds(30)); }

}  // namespace pilsar::net
