// The About page: what this copy is, the self-update with its actions and the
// automatic-download switch, one card per joined channel with its state, the
// server's version and what that server lacks, the credits, and the plain-text
// details that "Copy details" puts on the clipboard.
#include <optional>
#include <string>
#include <vector>

#include <pilsar/protocol/hello.hpp>

#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;
using app::ChannelEntry;
using app::ChannelStatus;
using app::UpdateStatus;

namespace {

// This fixed text is shown on the page and in the copied details; it is not read from the running
// system.
constexpr const char* kSystem = "Linux x86_64";

// Maps a server feature name to its label in the current language; a name not in the table is
// shown unchanged.
std::string feature_label(const std::string& feature) {
  struct Label {
    const char* feature;
    Text text;
  };
  static constexpr Label kLabels[] = {
      {"bans", {"bans", "bloqueos"}},
      {"membership", {"leaving channels", "salir de canales"}},
      {"room-heads", {"unread after restarting", "no leídos al reiniciar"}},
      {"avatars", {"profile pictures", "fotos de perfil"}},
      {"attachments", {"images", "imágenes"}},
      {"member-admin", {"member management", "administrar miembros"}},
  };
  for (const Label& l : kLabels)
    if (feature == l.feature) return l.text.get();
  return feature;
}

}  // namespace

// Only a Connected channel with a live connection gets a server version and a missing-features
// list; Connected without one reads "loading". Retrying shows its seconds and Failed its error
// text, while any other status leaves the record at its defaults.
ChannelStateRecord connection_state_label(const ChannelEntry& entry) {
  ChannelStateRecord out;
  const auto& status = entry.status.value;
  if (std::holds_alternative<ChannelStatus::Connected>(status)) {
    if (entry.connection) {
      out.label = tr("connected", "conectado");
      out.server_version = entry.connection->server_version;
      out.missing = app::missing_features(entry.connection->features);
    } else {
      out.label = tr("loading", "cargando");
    }
  } else if (std::holds_alternative<ChannelStatus::Connecting>(status)) {
    out.label = tr("connecting", "conectando");
  } else if (const auto* retrying = std::get_if<ChannelStatus::Retrying>(&status)) {
    out.label = trf("not connected, retrying in {} s", "sin conexión, reintenta en {} s", retrying->secs);
  } else if (const auto* failed = std::get_if<ChannelStatus::Failed>(&status)) {
    out.label = trf("not connected: {}", "sin conexión: {}", failed->text);
  }
  return out;
}

// Has three outcomes. With no list (nothing known) there is no line, and an empty list gives the
// "has everything" text. Otherwise the labels are joined by ", ", e.g. {"bans", "avatars"} gives
// "Missing: bans, profile pictures".
std::optional<std::string> missing_features_text(const std::optional<std::vector<std::string>>& missing) {
  if (!missing) return std::nullopt;
  if (missing->empty()) return tr("Has everything this app uses", "Tiene todo lo que usa esta app");
  std::string names;
  for (const std::string& f : *missing) {
    if (!names.empty()) names += ", ";
    names += feature_label(f);
  }
  return trf("Missing: {}", "Le falta: {}", names);
}

// Builds the text for "Copy details": program, protocol and system lines, then one line per saved
// channel, e.g. "- Home (host:7000): connected, server v1.2. Missing: images". When no channel is
// saved, a single "none" line follows instead.
std::string about_details(const App& app) {
  std::string out = fmt::format("pilsar v0.3.10\n{}: v{}\n{}: {}\n\n{}:\n", tr("Protocol", "Protocolo"),
                                protocol::PROTOCOL_VERSION, tr("System", "Sistema"), kSystem,
                                tr("Channels", "Canales"));
  bool any = false;
  for (const ChannelEntry& entry : app.channels) {
    // Unsaved entries are skipped here and in the page list, so both show the same channels.
    if (!entry.flags.saved) continue;
    any = true;
    const ChannelStateRecord state = connection_state_label(entry);
    out += fmt::format("- {} ({}:{}): {}", entry.server.name, entry.server.host, entry.server.port, state.label);
    if (state.server_version) out += trf(", server v{}", ", servidor v{}", *state.server_version);
    if (auto missing = missing_features_text(state.missing)) out += ". " + *missing;
    out += '\n';
  }
  if (!any) out += fmt::format("- {}\n", tr("none", "ninguno"));
  return out;
}

namespace {

Element title(const Palette& p, std::string label) {
  // The section headings share one small, semibold, faint style.
  return text(std::move(label)).size(12).font(Font::semibold()).color(p.text_faint);
}

// The last branch covers the one remaining alternative, whose error text is shown.
std::string status_text(const UpdateStatus& status) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, UpdateStatus::Idle>) return tr("Not checked yet", "Aún sin revisar");
        else if constexpr (std::is_same_v<S, UpdateStatus::Checking>) return tr("Checking…", "Buscando…");
        else if constexpr (std::is_same_v<S, UpdateStatus::UpToDate>)
          return tr("You have the latest version", "Tienes la última versión");
        else if constexpr (std::is_same_v<S, UpdateStatus::Available>)
          return trf("Version {} is out", "Salió la versión {}", s.update.version);
        else if constexpr (std::is_same_v<S, UpdateStatus::Downloading>)
          return trf("Downloading {}…", "Descargando {}…", s.version);
        else if constexpr (std::is_same_v<S, UpdateStatus::Downloaded>)
          return trf("Version {} is ready", "La versión {} está lista", s.update.version);
        else return trf("Couldn't check: {}", "No se pudo revisar: {}", s.error);
      },
      status.value);
}

// "Download", "Open downloads" or "Restart and update", where one applies.
std::optional<Element> update_action(const Palette& p, const UpdateStatus& status) {
  std::string label;
  app::Message m;
  if (const auto* available = std::get_if<UpdateStatus::Available>(&status.value)) {
    // An update without a package for this install kind can only be fetched by hand, so the button
    // opens the download page instead.
    if (available->update.package) {
      label = tr("Download", "Descargar");
      m = app::msg::DownloadUpdate{};
    } else {
      label = tr("Open downloads", "Abrir descargas");
      m = app::msg::OpenDownloadPage{};
    }
  } else if (std::holds_alternative<UpdateStatus::Downloaded>(status.value)) {
    label = tr("Restart and update", "Reiniciar y actualizar");
    m = app::msg::InstallUpdate{};
  } else {
    return std::nullopt;
  }
  // Styled as a solid button with the inverse colours, so it stands apart from the quiet "Check
  // now" beside it.
  return button(text(std::move(label)).size(13))
      .padding(Padding(6, 12))
      .on_press(emit(std::move(m)))
      .button_style(solid_button_style(p.inverse, p.inverse_hover, p.on_inverse));
}

// The first line shows the status, the action that applies and "Check now". The second line is
// either a hand-update notice for Manual installs or the automatic-download switch.
Element update_block(const App& app) {
  const Palette& p = app.palette;
  const UpdateStatus& status = app.update_state.status;
  const bool busy = std::holds_alternative<UpdateStatus::Checking>(status.value) ||
                    std::holds_alternative<UpdateStatus::Downloading>(status.value);
  // The status text fills the row's spare width, which pushes the buttons to the right edge.
  std::vector<Element> line{text(status_text(status)).size(13).width(Fill)};
  if (auto action = update_action(p, status)) line.push_back(std::move(*action));
  Element check = button(row({icon_glyph(ICON_CHECK_UPDATES, 13), text(tr("Check now", "Buscar ahora")).size(13)})
                             .spacing(7)
                             .align_y(Align::Center))
                      .padding(Padding(6, 10))
                      .button_style(quiet_button(p));
  // While checking or downloading, the button gets no press handler and does nothing when pressed.
  if (!busy) check.on_press(emit(app::msg::CheckForUpdates{true}));
  line.push_back(std::move(check));

  Element second;
  if (std::holds_alternative<update::InstallKind::Manual>(app.update_state.install.value)) {
    second = text(tr("This copy updates by hand: new versions are on the download page.",
                     "Esta copia se actualiza a mano: las versiones nuevas están en la página de descargas."))
                 .size(12)
                 .color(p.text_faint);
  } else {
    second = row({column({text(tr("Download updates automatically", "Descargar actualizaciones automáticamente"))
                              .size(14),
                          text(tr("They install when you restart the app. Off: you're only told.",
                                  "Se instalan al reiniciar la app. Apagado: solo se avisa."))
                              .size(12)
                              .color(p.text_muted)})
                      .spacing(2)
                      .width(Fill),
                  toggler(!app.settings.manual_updates).on_toggle([](bool on) {
                    // The switch shows the inverse of manual_updates, so switching it on sends
                    // ManualUpdatesToggled{false}.
                    return emit(app::msg::ManualUpdatesToggled{!on});
                  })})
                 .spacing(12)
                 .align_y(Align::Center)
                 .width(Fill);
  }
  return column({row(std::move(line)).spacing(8).align_y(Align::Center).width(Fill), std::move(second)})
      .spacing(10)
      .width(Fill);
}

// Uses the success colour only when connected and the danger colour only when failed; connecting,
// retrying and anything else stay faint.
Color dot_color(const Palette& p, const ChannelStatus& status) {
  if (std::holds_alternative<ChannelStatus::Connected>(status.value)) return p.success;
  if (std::holds_alternative<ChannelStatus::Failed>(status.value)) return p.danger;
  return p.text_faint;
}

// Builds one card per channel: a status dot, the name and address, the state and server version on
// the right, and the missing-features line below when it is known.
Element channel_card(const Palette& p, const ChannelEntry& entry) {
  const store::SavedServer& s = entry.server;
  const ChannelStateRecord state = connection_state_label(entry);
  // Fingerprints are ASCII, so ten bytes are ten characters.
  const std::string address = s.fingerprint ? fmt::format("{}:{} · id {}", s.host, s.port, s.fingerprint->substr(0, 10))
                                            : fmt::format("{}:{}", s.host, s.port);
  std::vector<Element> right{text(state.label).size(13).color(p.text_muted)};
  if (state.server_version)
    right.push_back(text(trf("server v{}", "servidor v{}", *state.server_version)).size(12).color(p.text_faint));
  std::vector<Element> body{
      row({color_dot(dot_color(p, entry.status), 8),
           column({text(s.name).exact().size(14).font(Font::semibold()), text(address).exact().size(12).color(p.text_faint)})
               .spacing(2)
               .width(Fill),
           column(std::move(right)).spacing(2).align_x(Align::End)})
          .spacing(12)
          .align_y(Align::Center)
          .width(Fill)};
  if (auto missing = missing_features_text(state.missing)) body.push_back(text(*missing).size(12).color(p.text_faint));
  // The column sits in a raised card with fixed padding, filling the page width.
  return container(column(std::move(body)).spacing(8).width(Fill))
      .width(Fill)
      .padding(Padding(12, 14))
      .style(raised_card_style(p.background, p.surface, p.border, p.text));
}

}  // namespace

// Sections come in order: header with the copy button, version facts, updates, saved channels,
// credits. The details text is built while the page is built, so the copied text matches what this
// render shows.
Element view_about_page(const App& app) {
  const Palette& p = app.palette;
  std::vector<Element> items;
  items.push_back(row({logo(p, 18), horizontal_space(),
                       button(row({icon_glyph(ICON_COPY, 14), text(tr("Copy details", "Copiar detalles")).size(13)})
                                  .spacing(8)
                                  .align_y(Align::Center))
                           .padding(Padding(7, 12))
                           .on_press(emit(app::msg::CopyToClipboard{about_details(app)}))
                           .button_style(quiet_button(p))})
                      .align_y(Align::Center)
                      .width(Fill));
  items.push_back(column({about_row(p.text_muted, tr("Version", "Versión"), "0.3.10"),
                          about_row(p.text_muted, tr("Protocol", "Protocolo"),
                                    fmt::format("v{}", protocol::PROTOCOL_VERSION)),
                          about_row(p.text_muted, tr("System", "Sistema"), kSystem)})
                      .spacing(6));
  items.push_back(space(Shrink, Fixed(4)));
  items.push_back(title(p, tr("UPDATES", "ACTUALIZACIONES")));
  items.push_back(update_block(app));
  items.push_back(space(Shrink, Fixed(4)));
  items.push_back(title(p, tr("CHANNELS", "CANALES")));
  bool any = false;
  for (const ChannelEntry& entry : app.channels) {
    if (!entry.flags.saved) continue;
    any = true;
    items.push_back(channel_card(p, entry));
  }
  // Shown when no channel is saved, matching the "none" line in the copied details.
  if (!any) items.push_back(text(tr("You don't have any channels yet.", "Aún no tienes canales.")).size(13).color(p.text_muted));
  items.push_back(space(Shrink, Fixed(4)));
  items.push_back(title(p, tr("CREDITS", "CRÉDITOS")));
  items.push_back(column({about_row(p.text_muted, tr("Font", "Fuente"), "Inter · SIL Open Font License 1.1"),
                          about_row(p.text_muted, tr("Icons", "Iconos"), "Lucide · ISC License")})
                      .spacing(6));
  return column(std::move(items)).spacing(12).width(Fill);
}

}  // namespace pilsar::view
