// Voice and audio page: how the user transmits (voice activity over the live
// microphone level, or a push-to-talk key), noise suppression, the devices,
// the speaker volume, and per channel whether screens may go direct.
#include <algorithm>
#include <cmath>

#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/layers.hpp"

namespace pilsar::view {

using namespace ui;
using audio::VoiceSettingChange;

namespace {

// Builds the Voice and audio settings page from two stacked parts: an audio part, drawn only while
// a microphone test exists in settings_screen, and a part with one row of direct-connection policy
// tiles per channel. Controls emit VoiceSettingChanged messages made by the exported
// voice_*_message helpers, or DirectPolicyChanged, and the stored values come back in on the next
// build. The live meter reads settings_screen.meter_db and splits its bar with meter_parts, whose
// -80 to -10 dB scale matches the sensitivity slider, so the threshold knob and the bar line up.
// kPttKeys is the push-to-talk key menu in display order.
constexpr const char* kPttKeys[] = {"F1",  "F2",  "F3",        "F4",       "F5",         "F6",    "F7",    "F8",    "F9",
                                    "F10", "F11", "F12", "Backquote", "CapsLock", "ScrollLock", "Pause", "Insert"};

// All voice controls go through this wrapper, so the receiver gets one message type carrying the
// specific change.
app::Message voice_change(VoiceSettingChange change) { return app::msg::VoiceSettingChanged{std::move(change)}; }

InputStyle pick_list_style(const Palette& p) {
  // The look changes with status: a hovered field takes surface_raised and a focused one an accent
  // border. The palette is copied into the closure, so the style does not depend on the caller's
  // reference staying alive.
  return [p](Status s) {
    InputLook look;
    look.background = s == Status::Hovered ? p.surface_raised : p.surface;
    look.border = Border{s == Status::Focused ? p.accent : p.border, 1, Radius(8)};
    look.value = p.text;
    look.placeholder = p.text_faint;
    look.icon = p.text_muted;
    look.selection = p.accent;
    return look;
  };
}

// The dropdown menu's look, matched to pick_list_style's colours and 8-pixel radius.
MenuLook pick_list_menu_style(const Palette& p) {
  MenuLook m;
  m.background = p.surface;
  m.border = p.border;
  m.text = p.text;
  m.selected_background = p.surface_raised;
  m.selected_text = p.text;
  m.radius = 8;
  return m;
}

// The field and menu looks every pick list of the page shares.
Element styled(const Palette& p, Element list) {
  // Width, text size, padding and both looks are set on the list in place and the same element is
  // returned.
  list.width(Fill).size(14).padding(10).input_style(pick_list_style(p)).menu_look(pick_list_menu_style(p));
  return list;
}

// Used for both the meter's track and its filled part, which differ only in colour.
ContainerLook meter_bar_style(Color c) {
  ContainerLook look;
  look.background = c;
  look.border.radius = Radius(3);
  return look;
}

// A track container holds a row of a filled bar and empty space. Their FillPortion weights come
// from meter_parts, so the filled share follows the microphone level.
Element level_meter(const App& app) {
  const Palette& p = app.palette;
  const float level = app.settings_screen.meter_db;
  const auto parts = meter_parts(level);
  const auto& v = app.settings.voice;
  // Push-to-talk has no threshold, so the bar is always accent-coloured there. In voice activity
  // it lights only while the level is above threshold_db, showing when speech would be sent.
  const bool lit = v.mode == store::VoiceMode::PushToTalk || level > v.threshold_db;
  Element bar = container(space()).width(FillPortion(parts.first)).height(Fixed(6)).style(
      meter_bar_style(lit ? p.accent : p.text_muted));
  return container(row({std::move(bar), space(FillPortion(parts.second), Fixed(6))}).width(Fill))
      .width(Fill)
      .height(Fixed(6))
      .style(meter_bar_style(p.border));
}

// labels and ids are parallel vectors built from the same device list, in the same order, so a
// menu index maps straight back to its device.
Element device_list(const Palette& p, const std::vector<app::AudioDevice>& devices,
                    const std::optional<std::string>& setting, bool input) {
  std::vector<std::string> labels;
  // The system's default is named in the language shown now, whenever the list was read.
  for (const auto& d : devices)
    labels.push_back(d.name.empty() ? tr("System default", "Predeterminado del sistema") : d.label);
  std::vector<std::string> ids;
  // The device name, not its label, is what gets sent and stored as the id. The empty name marks
  // the system default.
  for (const auto& d : devices) ids.push_back(d.name);
  return styled(p, pick_list(std::move(labels), selected_device(devices, setting),
                          [ids = std::move(ids), input](std::size_t i) -> ui::Msg {
                            // An index past the list produces an empty message instead of reading
                            // out of range.
                            if (i >= ids.size()) return {};
                            return emit(input ? voice_input_message(ids[i]) : voice_output_message(ids[i]));
                          }));
}

// Pressing emits a Mode change even for the mode that is already selected.
Element mode_button(const Palette& p, std::string label, bool selected, store::VoiceMode mode) {
  return button(text(std::move(label)).size(13).width(Fill).text_align(Align::Center))
      .width(Fill)
      .padding(Padding(7, 10))
      .on_press(emit(voice_change({VoiceSettingChange::Mode{mode}})))
      .button_style(list_button_style(p.surface_raised, p.text, p.text_muted, p.hover, selected));
}

Element audio_part(const App& app) {
  const auto& screen = app.settings_screen;
  // Without a running mic test there is no meter or device list to show, so the whole audio
  // section collapses to an empty space.
  if (!screen.mic_test) return space();
  const app::MicTest& test = *screen.mic_test;
  const Palette& p = app.palette;
  const auto& v = app.settings.voice;
  const bool ptt = v.mode == store::VoiceMode::PushToTalk;

  std::vector<Element> items;
  items.push_back(section_label(p, tr("MODE", "MODO")));
  items.push_back(row({mode_button(p, tr("Voice activity", "Detección de voz"), !ptt, store::VoiceMode::VoiceActivity),
                       mode_button(p, tr("Push to talk", "Pulsar para hablar"), ptt, store::VoiceMode::PushToTalk)})
                      .spacing(6)
                      .width(Fill));
  // Voice activity puts the live meter directly above the threshold slider, so the threshold can
  // be set against the actual level. Push-to-talk replaces them with the key picker and a plain
  // meter.
  if (!ptt) {
    items.push_back(space(Shrink, Fixed(4)));
    items.push_back(section_label(p, tr("SENSITIVITY", "SENSIBILIDAD")));
    items.push_back(level_meter(app));
    // The range matches meter_parts' -80 to -10 dB scale. A stored threshold outside it is clamped
    // only for display, and every move sends a whole-decibel value.
    items.push_back(slider(-80, -10, std::clamp(double(v.threshold_db), -80.0, -10.0),
                           [](double d) { return emit(voice_threshold_message(d)); })
                        .step(1)
                        .width(Fill)
                        .height(Fixed(16)));
    items.push_back(text(tr("Speak normally: the bar turns blue while you're transmitting.",
                            "Habla con normalidad: la barra se pinta de azul cuando se transmite."))
                        .size(12)
                        .color(p.text_muted));
  } else {
    items.push_back(space(Shrink, Fixed(4)));
    items.push_back(section_label(p, tr("KEY", "TECLA")));
    // The callback captures its own copy of keys, because the vector built here goes out of scope
    // when the page has been built.
    std::vector<std::string> keys(std::begin(kPttKeys), std::end(kPttKeys));
    // A stored key outside the list still shows as the field's value.
    items.push_back(styled(p, pick_list_showing(keys, v.ptt_key, [keys](std::size_t i) -> ui::Msg {
      if (i >= keys.size()) return {};
      return emit(voice_key_message(keys[i]));
    })));
    // The warning is shown, but the key picker stays usable.
    if (!app.ptt_hotkey)
      items.push_back(text(tr("This system doesn't allow global shortcuts (e.g. Wayland). Use voice activity.",
                              "Este sistema no permite atajos globales (p. ej. Wayland). Usa detección de voz."))
                          .size(12)
                          .color(p.danger));
    items.push_back(section_label(p, tr("MICROPHONE", "MICRÓFONO")));
    items.push_back(level_meter(app));
  }
  items.push_back(toggler(v.noise_suppression, 16, 8)
                      .label(tr("Noise suppression", "Supresión de ruido"))
                      .size(14)
                      .on_toggle([](bool on) { return emit(voice_noise_message(on)); }));
  items.push_back(space(Shrink, Fixed(4)));
  items.push_back(section_label(p, tr("INPUT", "ENTRADA")));
  items.push_back(device_list(p, test.inputs, v.input_device, true));
  items.push_back(section_label(p, tr("OUTPUT", "SALIDA")));
  items.push_back(device_list(p, test.outputs, v.output_device, false));
  // The speaker slider spans 0 to 2 as a gain. The label uses the unclamped value, so a stored
  // 1.25 reads 125% and 2.5 reads 250% with the knob at its end.
  const float volume = std::clamp(v.output_volume, 0.0f, 2.0f);
  items.push_back(row({icon_glyph(ICON_VOICE, 15).color(p.text_muted),
                       slider(0, 2, volume, [](double d) { return emit(voice_volume_message(d)); })
                           .step(0.05)
                           .width(Fill)
                           .height(Fixed(16)),
                       text(fmt::format("{}%", long(std::lround(v.output_volume * 100))))
                           .size(12)
                           .color(p.text_muted)
                           .width(Fixed(40))})
                      .spacing(10)
                      .align_y(Align::Center)
                      .width(Fill));
  // A device error from the mic test is shown last, under the volume row.
  if (test.error) items.push_back(text(*test.error).size(13).color(p.danger));
  return column(std::move(items)).spacing(10).width(Fill);
}

Element policy_button(const Palette& p, std::string label, bool selected, std::uint64_t channel,
                      store::DirectPolicy policy) {
  // Pressing sends the channel id with the policy, even when that policy is already set.
  return button(text(std::move(label)).size(13))
      .padding(Padding(6, 11))
      .on_press(emit(app::msg::DirectPolicyChanged{channel, policy}))
      .button_style(option_tile_style(p.surface, p.surface_raised, p.border, p.text, p.text_muted, p.accent, selected));
}

Element direct_part(const App& app) {
  const Palette& p = app.palette;
  std::vector<Element> items;
  items.push_back(section_label(p, tr("DIRECT CONNECTION FOR SCREENS", "CONEXIÓN DIRECTA PARA PANTALLAS")));
  items.push_back(
      text(tr("When only one person watches a screen, it can go straight between the two computers instead of "
              "through the channel's server: less delay, and the server doesn't carry the video. Both sides have to "
              "allow it, and each one then sees the other's IP address.",
              "Cuando solo una persona mira una pantalla, puede ir directo entre los dos computadores en vez de pasar "
              "por el servidor del canal: menos retraso, y el servidor no carga con el video. Ambos lados tienen que "
              "permitirlo, y cada uno ve entonces la dirección IP del otro."))
          .size(12)
          .color(p.text_faint));
  // The explanation stays visible even when there are no channels; only this line stands in for
  // the rows.
  if (app.channels.empty())
    items.push_back(
        text(tr("You aren't in any channel yet.", "Todavía no estás en ningún canal.")).size(13).color(p.text_muted));
  for (const auto& e : app.channels) {
    // A live connection's server name is preferred over the stored one.
    const std::string& name = e.connected() ? e.connection->server_name : e.server.name;
    const auto d = e.server.direct;
    // The three tiles compare the stored policy with their own, so at most one is highlighted.
    items.push_back(row({text(name).exact().size(14).width(Fill),
                         policy_button(p, tr("Never", "Nunca"), d == store::DirectPolicy::Never, e.id(),
                                       store::DirectPolicy::Never),
                         policy_button(p, tr("Friends", "Amigos"), d == store::DirectPolicy::Friends, e.id(),
                                       store::DirectPolicy::Friends),
                         policy_button(p, tr("Everyone", "Todos"), d == store::DirectPolicy::Everyone, e.id(),
                                       store::DirectPolicy::Everyone)})
                        .spacing(6)
                        .align_y(Align::Center)
                        .width(Fill));
  }
  items.push_back(text(tr("Friends: only with people who are your friends in pilsar. If it can't connect, the screen "
                          "keeps going through the server.",
                          "Amigos: solo con quienes son tus amigos en pilsar. Si no logra conectar, la pantalla sigue "
                          "pasando por el servidor."))
                      .size(12)
                      .color(p.text_faint));
  return column(std::move(items)).spacing(10).width(Fill);
}

}  // namespace

// Exported helpers that wrap one field change each; the audio part's callbacks call them.
app::Message voice_threshold_message(double db) { return voice_change({VoiceSettingChange::ThresholdDb{float(db)}}); }
app::Message voice_noise_message(bool on) { return voice_change({VoiceSettingChange::NoiseSuppression{on}}); }
app::Message voice_key_message(std::string key) { return voice_change({VoiceSettingChange::PttKey{std::move(key)}}); }
app::Message voice_input_message(std::string id) { return voice_change({VoiceSettingChange::InputDevice{std::move(id)}}); }
app::Message voice_output_message(std::string id) {
  return voice_change({VoiceSettingChange::OutputDevice{std::move(id)}});
}
app::Message voice_volume_message(double gain) { return voice_change({VoiceSettingChange::OutputVolume{float(gain)}}); }

// Maps -80 dB to 0 and -10 dB to 1 over a 70 dB span, then to thousandths. For example, -45 dB
// gives 35/70 = 0.5, so the parts are 500 and 500. Both parts are floored at 1 so neither
// FillPortion is zero: at -10 dB or louder, filled is 1000 and the rest is 0, which becomes 1;
// below -80 dB, the filled part becomes 1.
std::pair<std::uint16_t, std::uint16_t> meter_parts(float level_db) {
  const float fraction = std::clamp((level_db + 80.0f) / 70.0f, 0.0f, 1.0f);
  const auto filled = static_cast<std::uint16_t>(fraction * 1000.0f);
  return {std::max<std::uint16_t>(filled, 1), std::max<std::uint16_t>(std::uint16_t(1000 - filled), 1)};
}

std::optional<std::size_t> selected_device(const std::vector<app::AudioDevice>& devices,
                                           const std::optional<std::string>& setting) {
  // An empty list selects nothing. A stored id that matches no device, or no stored id, falls back
  // to index 0, which is the first device listed.
  if (devices.empty()) return std::nullopt;
  if (setting)
    for (std::size_t i = 0; i < devices.size(); ++i)
      if (devices[i].name == *setting) return i;
  return 0;
}

Element voice_page(const App& app) {
  // The direct-connection rows stay under the audio part even when the audio part is empty.
  return column({audio_part(app), direct_part(app)}).spacing(28).width(Fill);
}

}  // namespace pilsar::view
