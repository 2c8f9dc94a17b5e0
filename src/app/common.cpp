// Small helpers shared by the handlers.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "log/log.hpp"
#include "markup/unicode.hpp"
#include "net/voice_sink.hpp"

namespace pilsar::app {

namespace {

// Notices waiting their turn; past this the oldest plain one goes.
constexpr std::size_t kWaitingNotices = 8;

// Whether the notice shown must stay up a while yet.
bool notice_stands(const App& app) {
  // A notice that is absent or Plain gives way at once; a Carried one always stands; a Kept one
  // stands while `timed` does not name the text shown, and once it does, for notice_duration of
  // that text counted from `since`.
  const Notice& n = app.notice;
  if (!n.text || n.weight == NoticeWeight::Plain) return false;
  if (n.weight == NoticeWeight::Carried || n.timed != n.text) return true;
  return app.services.now() - n.since < notice_duration(*n.text);
}

}  // namespace

void set_notice(App& app, std::string text) { show_notice(app, NoticeText{std::move(text)}); }

void show_notice(App& app, NoticeText notice) {
  Notice& n = app.notice;
  // While the shown notice stands, the new one queues behind it; a text already shown or already
  // waiting is dropped, so a repeated failure does not stack.
  if (notice_stands(app)) {
    if (n.text == notice.text || std::ranges::any_of(n.waiting, [&](const NoticeText& w) { return w.text == notice.text; }))
      return;
    // With eight waiting, the first Plain one makes room; only when none is Plain does the oldest
    // waiting notice go, whatever its weight.
    if (n.waiting.size() >= kWaitingNotices) {
      const auto plain = std::ranges::find(n.waiting, NoticeWeight::Plain, &NoticeText::weight);
      if (plain == n.waiting.end()) n.waiting.pop_front();
      else n.waiting.erase(plain);
    }
    n.waiting.push_back(std::move(notice));
    return;
  }
  // Nothing stands, so the new notice replaces the shown one at once; the waiting queue, `timed`
  // and `since` are left as they were.
  n.text = std::move(notice.text);
  n.weight = notice.weight;
  n.sends = std::move(notice.sends);
}

void clear_notice(App& app) {
  Notice& n = app.notice;
  // With nothing waiting the whole notice resets; otherwise the oldest waiting notice is promoted
  // and `timed` is cleared, so its own display time starts afresh.
  if (n.waiting.empty()) {
    n = Notice{};
    return;
  }
  NoticeText next = std::move(n.waiting.front());
  n.waiting.pop_front();
  n.text = std::move(next.text);
  n.weight = next.weight;
  n.sends = std::move(next.sends);
  n.timed.reset();
}

void forget_send_notices(App& app, std::uint64_t nonce) {
  Notice& n = app.notice;
  // A notice goes only when this nonce was the last send it named; one that named no sends, or
  // other sends too, stays. Clearing the shown one promotes the next waiting notice.
  std::erase_if(n.waiting, [&](NoticeText& w) { return std::erase(w.sends, nonce) > 0 && w.sends.empty(); });
  if (n.text && std::erase(n.sends, nonce) > 0 && n.sends.empty()) clear_notice(app);
}

std::chrono::milliseconds notice_duration(std::string_view text) {
  std::size_t scalars = 0;
  // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx). For 20 code points: 3000 +
  // 60 × 20 = 4200 ms; from 117 code points on (3000 + 7020) the cap of 10000 ms applies.
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++scalars;
  return std::chrono::milliseconds(std::min<std::size_t>(3000 + 60 * scalars, 10000));
}

std::string plain_reason(int error) {
  switch (error) {
    case EACCES:
    case EPERM: return tr("you don't have permission to write there", "no tienes permiso para escribir ahí");
    case EROFS: return tr("the disk is read-only", "el disco es de solo lectura");
    case ENOSPC: return tr("the disk is full", "el disco está lleno");
    case EDQUOT: return tr("your disk quota is used up", "tu cuota de disco está agotada");
    case ENOENT: return tr("the folder is missing", "la carpeta no existe");
    case EISDIR: return tr("a folder is in the way of the file", "una carpeta ocupa el lugar del archivo");
    case ENOTDIR: return tr("a file is in the way of a folder", "un archivo ocupa el lugar de una carpeta");
    case EIO: return tr("the disk gave a read or write error", "el disco dio un error de lectura o escritura");
    // Any other error number keeps the system's own wording from strerror.
    default: return std::strerror(error);
  }
}

void save_settings(App& app) {
  auto saved = store::save_settings(app.settings, app.config_dir);
  if (saved) {
    // The exchange clears the flag, so "saved again" is said once, on the first success after a
    // failure.
    if (std::exchange(app.unsaved.settings, false))
      set_notice(app, tr("Your settings are saved again", "Tus ajustes vuelven a estar guardados"));
    return;
  }
  // Every change is said while it cannot be kept: the user may close the
  // dialog thinking the last one stuck.
  app.unsaved.settings = true;
  const std::string reason =
      saved.error().unreadable_in_place
          ? tr("the settings file there couldn't be read and is left as it is",
               "el archivo de ajustes que hay ahí no se pudo leer y se deja como está")
          : plain_reason(saved.error().error);
  set_notice(app, trf("Couldn't save your settings in {}: {}. This change lasts until you quit.",
                      "No se pudieron guardar tus ajustes en {}: {}. Este cambio dura hasta que cierres la aplicación.",
                      isolate(app.config_dir.string()), reason));
}

void save_read_marks(App& app) {
  auto saved = store::save_read_marks(app.read_marks, app.config_dir);
  if (saved) {
    // A success holding false leaves the unsaved flag as it was; only true clears it.
    if (*saved) app.unsaved.read_marks = false;
  } else if (!std::exchange(app.unsaved.read_marks, true)) {
    set_notice(app, trf("Couldn't save which messages you've read: {}", "No se pudo guardar qué mensajes leíste: {}",
                        saved.error()));
  }
}

const ui::Palette& palette_of(store::Theme theme) { return ui::palette_for(theme == store::Theme::Light); }

store::SoundKind cue_group(sounds::SoundCue cue) {
  using enum sounds::SoundCue;
  switch (cue) {
    case VoiceJoin: case VoiceLeave: return store::SoundKind::Voice;
    case PersonJoin: case PersonLeave: return store::SoundKind::People;
    case Mute: case Unmute: case Deafen: case Undeafen: return store::SoundKind::Mic;
    case PttDown: case PttUp: return store::SoundKind::Ptt;
    case Message: return store::SoundKind::Messages;
    case ShareStart: case ShareEnd: return store::SoundKind::Screens;
    case ConnectionLost: case ConnectionBack: return store::SoundKind::Connection;
    case Removed: case Error: return store::SoundKind::Alerts;
  }
  // Reached only for a value outside the named cues; such a cue is treated as an alert.
  return store::SoundKind::Alerts;
}

void play_cue(App& app, sounds::SoundCue cue) {
  sounds::SoundRequest request;
  request.cue = static_cast<std::uint8_t>(cue);
  request.device = app.settings.voice.output_device;
  // Cues play at 40% of the volume set for sounds.
  request.volume = app.settings.sounds.volume * 0.4f;
  // Without a sound queue the cue is dropped; a refused send is ignored as well.
  if (app.sound_queue) (void)app.sound_queue.send(std::move(request));
}

void play_cue_if_enabled(App& app, sounds::SoundCue cue) {
  const auto& sounds = app.settings.sounds;
  // No cue sounds before sign-in, while sounds are off, or when its group is in the off list.
  if (!app.session || !sounds.enabled) return;
  const store::SoundKind group = cue_group(cue);
  if (std::ranges::find(sounds.off, group) != sounds.off.end()) return;
  // Deafened, the user still hears mic and connection cues: those tell about their own state.
  if (app.voice_flags.deafened && group != store::SoundKind::Mic && group != store::SoundKind::Connection) return;
  play_cue(app, cue);
}

Task open_in_browser(App& app, const std::string& url) {
  if (!app.services.open_url) return Task::none();
  auto started = app.services.open_url(url);
  // The error case means the launcher could not be started; the user hears of it now and no task
  // is made.
  if (!started) {
    browser_failed(app, started.error());
    return Task::none();
  }
  // An empty result leaves nothing to wait on, so no task follows.
  if (!*started) return Task::none();
  // Heard from the thread that reaps the launcher: no worker waits for it.
  return Task::run([end = std::move(*started)](ui::Emitter out) {
    end([out](LauncherOutcome ended) {
      // Only a failed outcome reaches the window, as BrowserFailed; a successful launch is silent.
      if (!ended) out.emit(Message(msg::BrowserFailed{std::move(ended.error())}));
    });
  });
}

void browser_failed(App& app, const std::string& error) {
  log::warn(kTarget, "cannot open the browser: {}", error);
  set_notice(app, tr("Couldn't open the browser", "No se pudo abrir el navegador"));
}

// No target while any overlay or dialog is open, or while the open room shows no composer: no room
// chosen, rules shown, an edit or the room editor open.
ChannelEntry* composer_target(App& app) {
  ChannelEntry* entry = app.current_entry();
  if (!entry || !app.session) return nullptr;
  if (app.share_picker || app.add_channel || (app.gallery && app.gallery->viewer)) return nullptr;
  if (app.settings_screen.open || app.member_menu || app.profile_card.open() || app.channel_settings) return nullptr;
  if (!entry->selected_room || entry->flags.rules_shown || entry->editing || entry->room_editor) return nullptr;
  return entry;
}

void leave_open_room(ChannelEntry& entry) {
  // Drops the edit, the delete prompt and the pending auto-send, which all belong to the room
  // being left.
  entry.editing.reset();
  entry.delete_prompt.reset();
  entry.flags.send_when_uploaded = false;
}

void mark_room_read(App& app, ChannelEntry& entry, std::int64_t room) {
  entry.unread.erase(room);
  std::optional<std::int64_t> newest;
  // The newest id comes from loaded history only while connected, and the room head may raise it:
  // history newest 40 with head 52 marks 52.
  if (entry.connected())
    if (auto history = entry.connection->messages.find(room);
        history != entry.connection->messages.end() && !history->second.messages.empty())
      newest = history->second.messages.rbegin()->first;
  if (auto head = entry.room_heads.find(room); head != entry.room_heads.end())
    newest = newest ? std::max(*newest, head->second) : head->second;
  // The unread counters are cleared even when no id is known or it is negative; then no mark is
  // written.
  if (!newest || *newest < 0) return;
  // Marks only move up; a first mark starts at 0.
  app.read_marks.marks[entry.server.id].try_emplace(static_cast<std::uint64_t>(room), 0);
  app.read_marks.mark(entry.server.id, static_cast<std::uint64_t>(room), static_cast<std::uint64_t>(*newest));
}

void forget_room(App& app, ChannelEntry& entry, std::int64_t room) {
  entry.unread.erase(room);
  entry.room_heads.erase(room);
  entry.typing.erase(room);
  entry.scrolled_back.erase(room);
  if (entry.last_typing && entry.last_typing->first == room) entry.last_typing.reset();
  if (entry.connection)
    std::erase_if(entry.connection->shares, [&](const auto& share) { return share.second.room_id == room; });
  // A pending voice join to this room is dropped with it.
  if (app.pending_voice_join && app.pending_voice_join->channel == entry.id() && app.pending_voice_join->room == room)
    app.pending_voice_join.reset();
  if (auto marks = app.read_marks.marks.find(entry.id()); marks != app.read_marks.marks.end())
    if (marks->second.erase(static_cast<std::uint64_t>(room))) app.read_marks.dirty = true;
}

void forget_missing_rooms(App& app, ChannelEntry& entry) {
  if (!entry.connection) return;
  // Every per-room table is trimmed to the rooms the connection lists now; without a connection
  // nothing changes.
  std::set<std::int64_t> rooms;
  for (const auto& r : entry.connection->rooms) rooms.insert(r.id);
  const auto gone = [&](const auto& one) { return !rooms.contains(one.first); };
  std::erase_if(entry.unread, gone);
  std::erase_if(entry.room_heads, gone);
  std::erase_if(entry.typing, gone);
  std::erase_if(entry.scrolled_back, [&](std::int64_t room) { return !rooms.contains(room); });
  if (entry.last_typing && !rooms.contains(entry.last_typing->first)) entry.last_typing.reset();
  if (auto marks = app.read_marks.marks.find(entry.id()); marks != app.read_marks.marks.end())
    if (std::erase_if(marks->second,
                      [&](const auto& one) { return !rooms.contains(static_cast<std::int64_t>(one.first)); }))
      app.read_marks.dirty = true;
}

std::pair<std::uint64_t, std::uint64_t> unread_total(const ChannelEntry& entry) {
  std::uint64_t messages = 0, mentions = 0;
  if (!entry.connected()) return {0, 0};
  // Counters of rooms that no longer exist are not shown anywhere, so not counted.
  for (const auto& room : entry.connection->rooms)
    if (auto counts = entry.unread.find(room.id); counts != entry.unread.end()) {
      // Slot 0 of a room's counters holds messages, slot 1 mentions.
      messages += counts->second[0];
      mentions += counts->second[1];
    }
  return {messages, mentions};
}

std::string isolate(std::string_view name) {
  // U+2066..U+2068 open an isolate, U+2069 closes one. A close without an
  // open in the name would end ours early, and an open left unclosed would
  // swallow our close: drop the first kind and close the second.
  std::string out = "\u2068";
  int depth = 0;
  for (std::size_t i = 0; i < name.size();) {
    // Each step decodes one code point; `d.len` is how many bytes it took, so `piece` is its exact
    // bytes.
    const auto d = markup::decode_utf8(name, i);
    const std::string_view piece = name.substr(i, d.len);
    i += d.len;
    if (d.cp >= 0x2066 && d.cp <= 0x2068) ++depth;
    if (d.cp == 0x2069) {
      if (depth == 0) continue;
      --depth;
    }
    // A literal U+FFFD in the name is copied as it stands; only a decoding failure is replaced, so
    // the output is always well-formed UTF-8.
    if (d.cp == 0xFFFD && piece != "\uFFFD") out += "\uFFFD";  // an ill-formed byte
    else out += piece;
  }
  // Example: a name with an open U+2067 and no close gets one U+2069 here, then the final one
  // closes our own U+2068.
  for (; depth > 0; --depth) out += "\u2069";
  out += "\u2069";
  return out;
}

std::string_view trim_white_space(std::string_view text) { return markup::trim_white_space(text); }

void leave_voice(App& app) {
  // The exchange empties app.voice before any teardown step runs, so code reached from these calls
  // already sees no voice session.
  if (auto session = std::exchange(app.voice, std::nullopt)) {
    if (ChannelEntry* entry = app.entry(session->channel)) {
      // The sink, own share and watching are undone only when the channel's entry still exists.
      if (entry->slots.voice_sink) net::set_voice_sink(*entry->slots.voice_sink, std::nullopt);
      stop_own_share(app);
      stop_watching_channel(app, session->channel);
    }
  }  // the session drops here, which stops the engine
  // These run even when there was no voice session: the picker closes, speaking state resets and
  // the push-to-talk hotkey is registered again.
  app.share_picker.reset();
  app.speaking = {};
  register_ptt_hotkey(app);
}

}  // namespace pilsar::app
