// What the server says about the channel itself, its moderation lists, the
// message signatures it holds, and its refusals.
#include <algorithm>
#include <optional>
#include <utility>

#include <pilsar/protocol/invite.hpp>

#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "markup/unicode.hpp"

namespace pilsar::app {
namespace {

namespace sm = protocol::server_message;

// A server's own text reaches the notice at most this long (in graphemes).
constexpr std::size_t kServerTextLimit = 300;

constexpr std::string_view kTooLong = "messages must be 1-4000 bytes";

// What the server says when it refuses a request, and how the notice says it;
// a text without words of ours is shown as the server wrote it.
struct Known {
  std::string_view server;
  const char* en;
  const char* es;
  bool message = false;  // only a message's send or edit gets it: of its body, its images or its signature
};
constexpr Known kKnown[] = {
    {"that's your own message", "You can't report your own messages", "No puedes reportar tus propios mensajes"},
    {"upload the images first", "The images didn't finish uploading", "Las imágenes no terminaron de subir", true},
    {"up to 4 images per message", "Up to 4 images per message", "Hasta 4 imágenes por mensaje", true},
    {kTooLong, "Messages go up to 4000 characters", "Los mensajes llegan hasta 4000 caracteres", true},
    {"messages must be plain text", nullptr, nullptr, true},
    {"names must be 1-64 characters", "Names go from 1 to 64 characters", "Los nombres van de 1 a 64 caracteres"},
    {"set a password for this policy", "Write a password for that kind of access",
     "Escribe una contraseña para ese tipo de acceso"},
    {"notes go up to 1000 characters", "Notes go up to 1000 characters", "La nota llega hasta 1000 caracteres"},
    {"password must be 4-256 characters", "The password needs 4 to 256 characters",
     "La contraseña necesita entre 4 y 256 caracteres"},
    {"join the share's voice room first", "Join that voice room to watch", "Entra a esa sala de voz para mirar"},
    {"sign with this connection's device", "The server didn't accept the message's signature",
     "El servidor no aceptó la firma del mensaje", true},
    {"sign the message as it will be stored", "The server didn't accept the message's signature",
     "El servidor no aceptó la firma del mensaje", true},
    {"the signature doesn't match the message", "The server didn't accept the message's signature",
     "El servidor no aceptó la firma del mensaje", true},
    {"the signature's time is off; check the clock",
     "Your computer's clock is off; set it to the right time to send messages",
     "La hora de tu equipo está mal; ajústala para poder enviar mensajes", true},
    {"rules must be up to 8000 characters of plain text", "Rules go up to 8000 characters",
     "Las reglas llegan hasta 8000 caracteres"},
};

const Known* known_refusal(std::string_view text) {
  for (const auto& k : kKnown)
    if (text == k.server) return &k;
  return nullptr;
}

// Which requests an error can answer, by its code and the server's text: the
// server names no request, so only an error no other request gets is a write's
// for sure.
Answerable answerable(const sm::Error& m) {
  using protocol::ErrorCode;
  constexpr Answerable kAny{true, true, true};
  switch (m.code) {
    case ErrorCode::InvalidInput: {
      const Known* k = known_refusal(m.message);
      if (!k) return kAny;
      if (!k->message) return {.other = true};
      const bool send_only = m.message == "upload the images first" || m.message == "up to 4 images per message";
      return {.send = true, .edit = !send_only};
    }
    case ErrorCode::NotFound:
      if (m.message == "message not found") return {.edit = true, .other = true};  // an edit's or a deletion's
      if (m.message == "text room not found") return {.send = true, .other = true};  // a send's or a history request's
      if (m.message.ends_with(" not found")) return {.other = true};  // a room, share, invite, member...
      return kAny;
    case ErrorCode::Forbidden:
      if (m.message == "only the author edits a message") return {.edit = true};
      return kAny;
    case ErrorCode::RateLimited:
      if (m.message.starts_with("too many reports")) return {.other = true};
      return kAny;
    case ErrorCode::Internal: return kAny;
  }
  return kAny;
}

// The oldest unanswered report, when the answer that came is its: its Ping's
// Pong is in, so everything asked before it was answered already.
std::optional<UnansweredReport> take_answered_report(ChannelConnection& conn) {
  auto& reports = conn.unanswered_reports;
  if (reports.empty() || !reports.front().pinged) return std::nullopt;
  UnansweredReport report = std::move(reports.front());
  reports.pop_front();
  return report;
}

// A report to the moderators that came to nothing: the dialog it was sent
// from, still open, says why with the note still in it; otherwise the notice
// does (`lead`), and a note goes to the unsent file.
void report_not_sent(App& app, const ChannelEntry& entry, const UnansweredReport& report, std::string why,
                     std::string lead) {
  if (app.report_dialog && app.report_dialog->serial == report.dialog) {
    app.report_dialog->busy = false;
    app.report_dialog->error = std::move(why);
    return;
  }
  Told kept = keep_report_note(app, entry, report, lead);
  if (kept.text.empty()) set_notice(app, std::move(lead));
  else tell(app, std::move(kept));
}

void on(App&, ChannelEntry& entry, const sm::Invites& m) {
  auto& c = *entry.connection;
  if (entry.invite_link) {
    if (auto link = protocol::parse_invite_link(*entry.invite_link); link && link->invite) {
      const bool listed = std::ranges::any_of(m.value, [&](const auto& i) { return i.code == *link->invite; });
      if (!listed) entry.invite_link.reset();
    }
  }
  c.invites = m.value;
}

void on(App&, ChannelEntry& entry, const sm::InviteCreated& m) {
  if (entry.connection->invites) entry.connection->invites->push_back(m.value);
  entry.invite_link = protocol::invite_link(entry.server.host, entry.server.port, entry.server.fingerprint, m.value.code);
}

void on(App&, ChannelEntry& entry, const sm::ServerUpdated& m) {
  entry.connection->server_name = m.name;
  entry.connection->join_policy = m.join_policy;
  entry.server.name = m.name;
}

void on(App& app, ChannelEntry& entry, const sm::Error& m) {
  using protocol::ErrorCode;
  std::string reason;
  switch (m.code) {
    case ErrorCode::Forbidden: reason = tr("You don't have permission to do that", "No tienes permiso para hacer eso"); break;
    case ErrorCode::NotFound: reason = not_found_text(m.message); break;
    case ErrorCode::InvalidInput: reason = server_error_text(m.message); break;
    case ErrorCode::RateLimited:
      reason = m.message.starts_with("too many reports")
                   ? tr("You've reached today's limit of reports", "Llegaste al límite de reportes de hoy")
                   : tr("You're going too fast, wait a moment", "Vas muy rápido, espera un momento");
      break;
    case ErrorCode::Internal: reason = tr("The server had an error", "El servidor tuvo un error"); break;
  }
  if (const auto report = take_answered_report(*entry.connection)) {
    const bool ends = !reason.empty() && (reason.back() == '.' || reason.back() == '!' || reason.back() == '?');
    std::string lead = reason + (ends ? " " : ". ") + tr("Your report wasn't sent", "Tu reporte no se envió");
    return report_not_sent(app, entry, *report, std::move(reason), std::move(lead));
  }
  request_refused(app, entry, std::move(reason), answerable(m));
}

void on(App&, ChannelEntry& entry, const sm::Bans& m) { entry.connection->bans = m.value; }

void on(App&, ChannelEntry& entry, const sm::YourPermissions& m) {
  entry.connection->permissions = m.value;
  // The room editor draws only for those who may manage rooms; an open one
  // would keep Tab and paste from the composer with nothing on screen.
  if (!m.value.contains(protocol::Permissions::MANAGE_ROOMS)) entry.room_editor.reset();
}

void on(App&, ChannelEntry& entry, const sm::Reports& m) {
  entry.connection->open_reports = static_cast<std::uint32_t>(m.value.size());
  entry.connection->reports = m.value;
}

void on(App&, ChannelEntry& entry, const sm::ReportsOpen& m) {
  auto& c = *entry.connection;
  if (c.reports && m.count != c.open_reports && entry.commands)
    send_command(entry, protocol::ClientMessage{protocol::client_message::ListReports{}});
  c.open_reports = m.count;
}

void on(App& app, ChannelEntry& entry, const sm::ReportSent&) {
  if (const auto report = take_answered_report(*entry.connection))
    if (app.report_dialog && app.report_dialog->serial == report->dialog) app.report_dialog.reset();
  set_notice(app, tr("Report sent to the channel's moderators", "Reporte enviado a los moderadores del canal"));
}

void on(App&, ChannelEntry& entry, const sm::Rules& m) {
  if (m.text.empty()) entry.flags.rules_shown = false;
  entry.connection->rules = m.text;
}

void on(App&, ChannelEntry& entry, const sm::UpdateAvailable& m) {
  entry.connection->update_notice = std::pair{m.version, m.install};
}

template <class M>
concept AdminMessage = requires(App& a, ChannelEntry& e, const M& m) { on(a, e, m); };

}  // namespace

bool apply_admin_message(App& app, ChannelEntry& entry, const protocol::ServerMessage& message) {
  if (!entry.connection) return false;
  return std::visit(
      [&](const auto& m) {
        if constexpr (AdminMessage<std::remove_cvref_t<decltype(m)>>) {
          on(app, entry, m);
          return true;
        } else {
          return false;
        }
      },
      message.value);
}

void report_pong(ChannelEntry& entry, std::uint64_t pong) {
  if (!entry.connection) return;
  for (UnansweredReport& r : entry.connection->unanswered_reports)
    if (!r.pinged) {
      if (r.ping == pong) r.pinged = true;
      return;
    }
}

void reports_cut_off(App& app, ChannelEntry& entry) {
  if (!entry.connection) return;
  const std::string dropped = tr("The connection dropped before the channel answered; the report may not have arrived",
                                 "Se cortó la conexión antes de que el canal respondiera; puede que el reporte no "
                                 "haya llegado");
  for (const UnansweredReport& r : std::exchange(entry.connection->unanswered_reports, {}))
    report_not_sent(app, entry, r, dropped, dropped);
}

std::string message_too_long_text() { return server_error_text(kTooLong); }

std::string not_found_text(std::string_view message) {
  if (message == "room not found" || message == "text room not found" || message == "voice room not found")
    return tr("That room no longer exists", "Esa sala ya no existe");
  if (message == "share not found")
    return tr("That screen is no longer being shared", "Esa pantalla ya no se está compartiendo");
  if (message == "invite not found") return tr("That invite no longer exists", "Esa invitación ya no existe");
  if (message == "member not found") return tr("That person is no longer a member", "Esa persona ya no es miembro");
  if (message == "message not found") return tr("That message no longer exists", "Ese mensaje ya no existe");
  return tr("That no longer exists", "Eso ya no existe");
}

std::string server_error_text(std::string_view message) {
  if (const Known* k = known_refusal(message); k && k->en) return tr(k->en, k->es);
  // Shown as the server wrote it, but never a wall of text.
  return markup::truncate_graphemes(message, kServerTextLimit);
}

}  // namespace pilsar::app
