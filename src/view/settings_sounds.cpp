// Sounds and notices page: the sound switch, the cue volume, the eight sound
// groups with a sample each, and which messages raise a notice.
#include <algorithm>
#include <array>
#include <cmath>

#include "i18n/i18n.hpp"
#include "sounds/cue.hpp"
#include "view/builders.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;
using sounds::SoundCue;

namespace {

// Builds the Sounds settings page as one column: a master sound switch and its note, then, only
// while sounds are enabled, a volume slider with a percent readout, one row per entry in kGroups,
// and three tiles that pick the system notification level. No control changes settings itself;
// each emits an app message, and the next build reads the result back from app.settings. A group's
// index in kGroups is used as its store::SoundKind and as the group number in SoundGroupToggled,
// so the table's order has to match that enum.
struct SoundGroup {
  Text title;
  Text description;
  SoundCue sample;
};

// In SoundKind order; the sample is the cue the core plays when a group is turned on.
constexpr std::array<SoundGroup, 8> kGroups{{
    {{"Joining and leaving voice", "Entrar y salir de voz"},
     {"When you join or leave a voice room", "Cuando entras o sales de una sala de voz"},
     SoundCue::VoiceJoin},
    {{"People in your room", "Gente en tu sala"},
     {"When someone joins or leaves your voice room", "Cuando alguien entra o sale de tu sala de voz"},
     SoundCue::PersonJoin},
    {{"Mute and deafen", "Silencio y sordina"},
     {"When you mute, unmute or deafen", "Al silenciar, activar el micrófono o poner la sordina"},
     SoundCue::Mute},
    {{"Push to talk", "Tecla para hablar"},
     {"A click when you press and release the key", "Un toque al apretar y soltar la tecla"},
     SoundCue::PttDown},
    {{"New messages", "Mensajes nuevos"},
     {"When a message arrives in a room you're not looking at",
      "Cuando llega un mensaje a una sala que no estás mirando"},
     SoundCue::Message},
    {{"Screen sharing", "Pantalla compartida"},
     {"When someone in your room starts or stops sharing", "Cuando alguien de tu sala empieza o deja de compartir"},
     SoundCue::ShareStart},
    {{"Connection", "Conexión"},
     {"When the connection drops in voice, and when it comes back",
      "Cuando se corta la conexión en voz, y cuando vuelve"},
     SoundCue::ConnectionLost},
    {{"Errors and removal", "Errores y expulsión"},
     {"When something fails, or you're removed from a channel", "Cuando algo falla, o te sacan de un canal"},
     SoundCue::Error},
}};

// Carries the cue as its underlying value widened to a 32-bit integer. Both the group rows' Play
// buttons and the volume slider's release use it.
app::Message play(SoundCue cue) { return app::msg::PlayCue{static_cast<std::uint32_t>(cue)}; }

// These free functions have the callback shapes the toggler and the slider take. The slider's
// double is narrowed to float for SoundVolumeChanged.
Msg sounds_toggled_message(bool on) { return emit(app::msg::SoundsToggled{on}); }
Msg sound_volume_message(double v) { return emit(app::msg::SoundVolumeChanged{static_cast<float>(v)}); }
// Each row gets its own closure that captures the group index, so the toggle reports which group
// changed along with its new state.
auto sound_group_message(std::uint8_t group) {
  return [group](bool on) { return emit(app::msg::SoundGroupToggled{on, group}); };
}

// Small 12-point text in a given colour, used for the explanatory lines under controls.
Element note(Color c, std::string text_value) { return text(std::move(text_value)).size(12).color(c); }

// Precondition: group is below kGroups.size(), because kGroups is indexed without a check. The
// Play button sends the group's sample whether or not the group is on.
Element group_row(const Palette& p, const store::SoundSettings& sounds, std::uint8_t group) {
  const SoundGroup& g = kGroups[group];
  // sounds.off lists disabled groups, so a group is on unless its kind appears there, and an empty
  // list means every group is on. Casting the index to SoundKind depends on kGroups being in
  // SoundKind order.
  const bool on = std::ranges::find(sounds.off, static_cast<store::SoundKind>(group)) == sounds.off.end();
  return row({column({text(g.title.get()).size(14), note(p.text_muted, g.description.get())}).spacing(2).width(Fill),
              button(text(tr("Play", "Probar")).size(13))
                  .padding(Padding(6, 10))
                  .on_press(emit(play(g.sample)))
                  .button_style(quiet_button(p)),
              toggler(on, 16, 8).on_toggle(sound_group_message(group))})
      .spacing(12)
      .align_y(Align::Center)
      .width(Fill);
}

// selected only picks the highlighted tile style. Pressing emits NotificationLevelChanged for this
// level even when it is already the current one.
Element level_button(const Palette& p, std::string label, store::NotificationLevel level, bool selected) {
  return button(text(std::move(label)).size(13))
      .padding(Padding(7, 12))
      .on_press(emit(app::msg::NotificationLevelChanged{level}))
      .button_style(option_tile_style(p.surface, p.surface_raised, p.border, p.text, p.text_muted, p.accent, selected));
}

}  // namespace

Element sounds_page(const App& app) {
  const Palette& p = app.palette;
  const store::SoundSettings& sounds = app.settings.sounds;
  std::vector<Element> items;
  items.push_back(toggler(sounds.enabled, 16, 8)
                      .label(tr("Play sounds", "Reproducir sonidos"))
                      .size(14)
                      .width(Fill)
                      .on_toggle(sounds_toggled_message));
  items.push_back(note(p.text_muted, tr("Short notices for voice, messages and the connection. They play on the "
                                        "output chosen in Voice and audio.",
                                        "Avisos cortos de voz, mensajes y conexión. Suenan por la salida elegida en "
                                        "Voz y audio.")));
  // With sounds off, the page ends after the switch and its note. The volume, the groups and the
  // notification level are then not shown at all.
  if (!sounds.enabled) return column(std::move(items)).spacing(12).width(Fill);

  items.push_back(space(Shrink, Fixed(4)));
  items.push_back(settings_label(p, tr("VOLUME", "VOLUMEN")));
  // The slider only reaches 0..1; a larger stored value still reads out as it is.
  const double shown = std::clamp(static_cast<double>(sounds.volume), 0.0, 1.0);
  // The readout rounds the stored gain to a whole percent. For example, 0.456 becomes 45.6 and
  // lround gives 46; a negative stored value would read below 0% while the slider sits at its left
  // end.
  const long percent = std::lround(static_cast<double>(sounds.volume) * 100.0);
  // In 0.05 steps the slider emits SoundVolumeChanged on every move. The VoiceJoin cue plays only
  // on release, so the user hears the new level once instead of at each step.
  items.push_back(row({slider(0.0, 1.0, shown, sound_volume_message)
                           .step(0.05)
                           .height(Fixed(16))
                           .width(Fill)
                           .on_release(emit(play(SoundCue::VoiceJoin))),
                       text(trf("{}%", "{}%", percent)).size(12).color(p.text_muted).width(Fixed(40))})
                      .spacing(10)
                      .align_y(Align::Center)
                      .width(Fill));
  items.push_back(space(Shrink, Fixed(4)));
  items.push_back(settings_label(p, tr("WHEN", "CUÁNDO")));
  // g is a uint8_t bounded by kGroups.size(), which is 8, so it stays a valid index for group_row
  // and fits the message's group field.
  for (std::uint8_t g = 0; g < kGroups.size(); ++g) items.push_back(group_row(p, sounds, g));
  items.push_back(note(p.text_faint, tr("With deafen on, only the mic, deafen and connection sounds play.",
                                        "Con la sordina puesta solo suenan los de micrófono, sordina y conexión.")));
  items.push_back(space(Shrink, Fixed(8)));
  items.push_back(settings_label(p, tr("SYSTEM NOTIFICATIONS", "AVISOS DEL SISTEMA")));
  using store::NotificationLevel;
  const NotificationLevel level = app.settings.notifications;
  // Exactly one tile is highlighted when the stored level is Mentions, All or Off; each tile
  // compares that level to its own.
  items.push_back(row({level_button(p, tr("Mentions", "Menciones"), NotificationLevel::Mentions,
                                    level == NotificationLevel::Mentions),
                       level_button(p, tr("All messages", "Todos los mensajes"), NotificationLevel::All,
                                    level == NotificationLevel::All),
                       level_button(p, tr("Never", "Nunca"), NotificationLevel::Off, level == NotificationLevel::Off)})
                      .spacing(8));
  // This note is added whatever level is chosen, right after the three tiles.
  items.push_back(note(p.text_faint, tr("Not available on this system yet; mentions still flash the taskbar.",
                                        "Todavía no están disponibles en este sistema; las menciones igual hacen "
                                        "parpadear la barra de tareas.")));
  return column(std::move(items)).spacing(12).width(Fill);
}

}  // namespace pilsar::view
