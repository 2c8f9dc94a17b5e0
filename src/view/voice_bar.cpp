// The strip under the main area while the user is in a voice room: who is in
// the room and who speaks, the push-to-talk hint, mute, deafen, the screen
// button, the voice settings and Leave.
#include <algorithm>

#include "i18n/i18n.hpp"
#include "view/builders.hpp"
#include "view/channel_parts.hpp"

namespace pilsar::view {

using namespace ui;

namespace {

// The user's own voice state in the voice channel when it names a room.
struct VoiceBarTarget {
  // Borrowed from the application's channel entries.
  const app::ChannelEntry* entry = nullptr;
  // The room id taken from the user's own voice state.
  std::int64_t room = 0;
};

std::optional<VoiceBarTarget> voice_bar_target(const App& app) {
  // No bar without an active voice session, without a matching channel entry and connection, or
  // when the user's own state, found by their ssrc, names no room.
  if (!app.voice) return std::nullopt;
  const app::ChannelEntry* entry = app.entry(app.voice->channel);
  if (!entry || !entry->connection) return std::nullopt;
  const auto& c = *entry->connection;
  auto own = c.voice.find(c.your_ssrc);
  if (own == c.voice.end() || !own->second.room_id) return std::nullopt;
  return VoiceBarTarget{entry, *own->second.room_id};
}

bool speaks(const App& app, const app::ChannelConnection& c, std::uint32_t ssrc) {
  // The user's own ssrc reads the local speaking flag. Everyone else is looked up in the set of
  // speaking ssrcs.
  return ssrc == c.your_ssrc ? app.speaking.self : app.speaking.ssrcs.contains(ssrc);
}

Element person(const App& app, std::uint64_t channel, const app::ChannelConnection& c,
               const protocol::VoiceState& v) {
  const Palette& p = app.palette;
  const bool speaking = speaks(app, c, v.ssrc);
  // A voice state whose user is not among the members shows as "?" with no picture key.
  std::string name = "?";
  std::optional<std::string_view> key;
  if (auto m = c.members.find(v.user_id); m != c.members.end()) {
    name = m->second.display_name;
    if (m->second.avatar) key = *m->second.avatar;
  }
  std::vector<Element> items;
  // While the person speaks, the dot takes the accent colour and the name goes from muted to
  // normal text.
  items.push_back(color_dot(speaking ? p.accent : p.border, 6));
  items.push_back(avatar(app.gallery.get(), p, name, key, 20));
  items.push_back(text(name).exact().size(13).color(speaking ? p.text : p.text_muted).wrap(false));
  // A live badge marks anyone whose ssrc is sharing a screen.
  if (c.shares.contains(v.ssrc)) items.push_back(view_live_badge(app, channel, c.your_ssrc, v.ssrc, true));
  return row(std::move(items)).spacing(6).align_y(Align::Center);
}

std::string watcher_text(std::uint32_t watchers) {
  // Zero and one have their own wording. Larger counts go through the formatted form.
  if (watchers == 0) return tr("No one watching", "Nadie mirando");
  if (watchers == 1) return tr("1 watching", "1 mirando");
  return trf("{} watching", "{} mirando", watchers);
}

ButtonStyle toggle_style(const Palette& p, bool on) {
  return toggle_button_style(p.surface_raised, p.text, p.text_muted, p.danger, on);
}

Element screen_button(const App& app, std::uint64_t channel) {
  const Palette& p = app.palette;
  // Only a screen session in this same channel turns the button into Stop. It then shows the
  // watcher count, with size and frame rate in its tooltip.
  if (app.screen_session && app.screen_session->channel == channel) {
    const auto& s = *app.screen_session;
    Element b = button(row({icon_glyph(ICON_SCREEN, 15), text(watcher_text(s.watchers)).size(13)})
                           .spacing(6)
                           .align_y(Align::Center))
                    .padding(Padding(7, 12))
                    .on_press(emit(app::msg::StopSharing{}))
                    .button_style(toggle_style(p, true));
    return with_tooltip_owned(p, std::move(b),
                              trf("Stop sharing ({}×{}, {} fps)", "Dejar de compartir ({}×{}, {} fps)", s.width,
                                  s.height, s.fps));
  }
  // The picker it opens says why nothing can be shared on this platform.
  Element b = button(icon_glyph(ICON_SCREEN, 16))
                  .padding(8)
                  .on_press(emit(app::msg::ShowSharePicker{true}))
                  .button_style(toggle_style(p, false));
  return with_tooltip(p, std::move(b),
                      tr("Screen sharing only works on Windows for now",
                         "Compartir pantalla por ahora solo funciona en Windows"));
}

}  // namespace

bool voice_transmitting(const App& app) {
  // True only in push-to-talk mode with the key held and the microphone not muted. In any other
  // mode it is false.
  return app.settings.voice.mode == store::VoiceMode::PushToTalk && app.voice_flags.ptt_held &&
         !app.voice_flags.muted;
}

std::string push_to_talk_hint(const App& app) {
  // Outside push-to-talk there is no hint, and the text is empty.
  if (app.settings.voice.mode != store::VoiceMode::PushToTalk) return {};
  if (voice_transmitting(app)) return tr("Transmitting", "Transmitiendo");
  // When app.ptt_hotkey is set, the hint names the configured key. Otherwise it says push to talk
  // is unavailable.
  if (app.ptt_hotkey) return trf("Hold {} to talk", "Mantén {} para hablar", app.settings.voice.ptt_key);
  return tr("Push to talk isn't available here", "Pulsar para hablar no está disponible aquí");
}

// Empty unless the user's own voice state in the voice channel names a room.
Element view_voice_bar(const App& app) {
  const auto target = voice_bar_target(app);
  if (!target) return space();
  const Palette& p = app.palette;
  const app::ChannelEntry& entry = *target->entry;
  const app::ChannelConnection& c = *entry.connection;
  const std::uint64_t channel = entry.id();

  std::string room_name;
  // If several rooms share the id, the last one in c.rooms names the bar. If none does, the name
  // stays empty.
  for (const auto& r : c.rooms)
    if (r.id == target->room) room_name = r.name;

  std::vector<const protocol::VoiceState*> here;
  for (const auto& [ssrc, v] : c.voice)
    if (v.room_id == target->room) here.push_back(&v);
  // stable_sort keeps people whose names compare equal in the order the voice map gave them.
  std::stable_sort(here.begin(), here.end(), [&c](const protocol::VoiceState* a, const protocol::VoiceState* b) {
    return member_name_less(c, a->user_id, b->user_id);
  });
  std::vector<Element> people;
  for (const auto* v : here) people.push_back(person(app, channel, c, *v));

  const bool transmitting = voice_transmitting(app);
  const auto& flags = app.voice_flags;
  Element mic = icon_glyph(flags.muted ? ICON_MIC_OFF : ICON_MIC, 16);
  // While transmitting, the mic icon takes the accent colour.
  if (transmitting) mic.color(p.accent);

  std::vector<Element> items;
  // The status dot shows the accent colour while the user speaks and the success colour otherwise.
  items.push_back(color_dot(app.speaking.self ? p.accent : p.success, 8));
  items.push_back(column({text(trf("In voice · {}", "En voz · {}", room_name)).exact().size(14).font(Font::semibold()),
                          text(entry.server.name).exact().size(11).color(p.text_faint)})
                      .spacing(1));
  items.push_back(space(Fixed(8), Shrink));
  // People scroll sideways with a hidden scrollbar, taking whatever width the fixed parts leave.
  items.push_back(scrollable(row(std::move(people)).spacing(14).align_y(Align::Center))
                      .direction(Direction::Horizontal)
                      .scrollbar_width(0)
                      .width(Fill)
                      .height(Shrink));
  items.push_back(text(push_to_talk_hint(app)).size(12).color(transmitting ? p.accent : p.text_faint));
  items.push_back(button(std::move(mic))
                      .padding(8)
                      .on_press(emit(app::msg::ToggleMute{}))
                      .button_style(toggle_style(p, flags.muted)));
  items.push_back(button(icon_glyph(flags.deafened ? ICON_HEADPHONES_OFF : ICON_HEADPHONES, 16))
                      .padding(8)
                      .on_press(emit(app::msg::ToggleDeafen{}))
                      .button_style(toggle_style(p, flags.deafened)));
  items.push_back(screen_button(app, channel));
  items.push_back(button(icon_glyph(ICON_SETTINGS, 16))
                      .padding(8)
                      .on_press(emit(app::msg::OpenSettings{std::uint8_t(app::SettingsSection::VoiceAndAudio)}))
                      .button_style(quiet_button(p)));
  items.push_back(button(row({icon_glyph(ICON_LEAVE, 15), text(tr("Leave", "Salir")).size(13)})
                             .spacing(6)
                             .align_y(Align::Center))
                      .padding(Padding(7, 12))
                      .on_press(emit(app::msg::LeaveVoice{}))
                      .button_style(toggle_style(p, true)));
  return container(row(std::move(items)).spacing(8).align_y(Align::Center).width(Fill))
      .width(Fill)
      .padding(Padding(8, 16))
      .style(plain_box_style(p.surface, p.border, p.text));
}

}  // namespace pilsar::view
