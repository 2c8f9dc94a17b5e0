// The composer: typing notices, mentions and sending.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <expected>
#include <functional>
#include <iterator>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "app/core.hpp"
#include "i18n/i18n.hpp"
#include "log/log.hpp"
#include "markup/markup.hpp"
#include "markup/unicode.hpp"
#include "media/prepare.hpp"
#include "store/files.hpp"
#include "ui/platform.hpp"

namespace pilsar::app {
namespace {

using namespace std::chrono_literals;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::int64_t unix_millis(const App& app) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(app.services.wall_now().time_since_epoch()).count();
}

std::vector<std::string_view> attachment_ids(const std::vector<protocol::Attachment>& attachments) {
  std::vector<std::string_view> ids;
  for (const auto& a : attachments) ids.push_back(a.id);
  return ids;
}

// Text kept for a deleted room or a channel that is gone goes to this file, appended, readable only by the user.
constexpr std::string_view kUnsentFile = "unsent-messages.txt";

// A text kept in the unsent file: where it was written, and what.
struct UnsentText {
  std::string channel;
  std::string room;
  std::string body;
};

// Appends the texts to the unsent file; the error is the system's text.
std::expected<std::filesystem::path, std::string> save_unsent(const App& app, const std::vector<UnsentText>& texts) {
  const auto path = app.data_dir / kUnsentFile;
  const std::tm now = local_time(unix_millis(app));
  char when[32] = {};
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &now);
  std::string text;
  for (const auto& t : texts) text += fmt::format("--- {} #{} {}\n{}\n\n", t.channel, t.room, when, t.body);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(store::os_error_text(errno));
  // A file made earlier, or by hand, may be readable by others: the texts are the user's alone.
  if (::fchmod(fd, 0600) != 0) log::warn(kTarget, "cannot make {} private: {}", path.string(), store::os_error_text(errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(store::os_error_text(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(store::os_error_text(errno));
  return path;
}

// Whether an edit box holds text the user wrote: not empty, and not the message as it was.
bool edited(const EditBox& box) {
  const auto text = trim_white_space(box.text);
  return !text.empty() && text != trim_white_space(box.original);
}

std::string joined_bodies(const std::vector<UnsentText>& texts) {
  std::string all;
  for (const auto& t : texts) all += (all.empty() ? "" : "\n\n") + t.body;
  return all;
}

// Text of a room that no longer exists never goes to another room's box: it is
// saved to a file the notice names, or shown in the notice when that fails.
Told keep_for_deleted_room(const App& app, const ChannelEntry& entry, std::optional<std::string> room,
                           const std::vector<std::string>& bodies) {
  std::vector<UnsentText> texts;
  for (const auto& b : bodies)
    if (!b.empty()) texts.push_back({entry.server.name, room.value_or(""), b});
  if (texts.empty()) return {};
  const std::string label = room ? isolate("#" + *room) : tr("The room", "La sala");
  auto saved = save_unsent(app, texts);
  if (saved)
    return {trf("{} was deleted before what you wrote there was sent; it's saved in {}",
                "{} se eliminó antes de enviar lo que escribiste ahí; está guardado en {}", label,
                isolate(saved->string()))};
  log::error(kTarget, "saving unsent messages failed: {}", saved.error());
  return {trf("{} was deleted before what you wrote there was sent: {}",
              "{} se eliminó antes de enviar lo que escribiste ahí: {}", label, joined_bodies(texts)),
          true};
}

// The newest message known in the room now, when that is known.
std::optional<std::int64_t> newest_known(const ChannelEntry& entry, std::int64_t room) {
  std::optional<std::int64_t> newest;
  if (const auto h = entry.connection->messages.find(room); h != entry.connection->messages.end()) {
    if (!h->second.loading || !h->second.messages.empty())
      newest = h->second.messages.empty() ? 0 : h->second.messages.rbegin()->first;
  }
  if (const auto head = entry.room_heads.find(room); head != entry.room_heads.end())
    newest = std::max(newest.value_or(0), head->second);
  return newest;
}

// A send's text and images back in the composer shown for its room; text the
// user has started since stays first, the returned text after a blank line.
// Images beyond what one message takes stay held with their text. Returns
// whether there was such a draft, and whether the send came in whole.
struct Restored {
  bool draft = false;
  bool whole = true;
};
Restored restore_send(ChannelEntry& entry, PendingSend& send) {
  const std::size_t room_left = MAX_PENDING_IMAGES - std::min(MAX_PENDING_IMAGES, entry.attachments.size());
  if (!send.attachments.empty() && room_left == 0) return {false, false};
  BoxedSend boxed{.send = send};
  const bool draft = !trim_white_space(entry.composer).empty() && !send.body.empty();
  boxed.added = draft ? "\n\n" + send.body : send.body;
  if (draft) entry.composer += boxed.added;
  else if (!send.body.empty()) entry.composer = send.body;
  const std::size_t taken = std::min(room_left, send.attachments.size());
  for (std::size_t i = 0; i < taken; ++i) {
    boxed.images.push_back(entry.next_attachment_id);
    const SentImage* look = i < send.images.size() ? &send.images[i] : nullptr;
    entry.attachments.push_back(PendingAttachment{.id = entry.next_attachment_id++,
                                                  .name = look ? look->name : tr("Image", "Imagen"),
                                                  .state = PendingAttachment::Uploaded{send.attachments[i]},
                                                  .preview = look ? look->preview : nullptr});
  }
  send.body.clear();
  send.attachments.erase(send.attachments.begin(), send.attachments.begin() + static_cast<std::ptrdiff_t>(taken));
  const std::size_t looks = std::min(taken, send.images.size());
  send.images.erase(send.images.begin(), send.images.begin() + static_cast<std::ptrdiff_t>(looks));
  entry.boxed.push_back(std::move(boxed));
  return {draft, send.attachments.empty()};
}

std::string room_name(const ChannelConnection& conn, std::int64_t room) {
  const auto it = std::ranges::find(conn.rooms, room, &protocol::Room::id);
  return it == conn.rooms.end() ? std::string() : it->name;
}

std::string images_wait_text() {
  return trf("Up to {} images per message: the others wait with your returned message until there's room",
             "Hasta {} imágenes por mensaje: las demás esperan con tu mensaje devuelto hasta que haya espacio",
             MAX_PENDING_IMAGES);
}

// A send that ended unsent goes back to its own room: into the composer when
// that room is shown, else held until it is opened. Returns what the user is
// told, empty when the text is simply back in the empty box.
Told return_send(App& app, ChannelEntry& entry, PendingSend send) {
  const ChannelConnection& conn = *entry.connection;
  if (!conn.has_room(send.room_id)) return keep_for_deleted_room(app, entry, std::nullopt, {send.body});
  const std::uint64_t nonce = send.nonce;
  if (entry.selected_room == send.room_id) {
    const Restored r = restore_send(entry, send);
    if (!r.whole) {
      entry.returned_sends.push_back(std::move(send));
      return {images_wait_text(), false, {nonce}};
    }
    if (!r.draft) return {{}, false, {nonce}};
    return {tr("Your message couldn't be sent; it's kept below your draft",
               "No se pudo enviar tu mensaje; quedó debajo de tu borrador"),
            false, {nonce}};
  }
  const std::string room = room_name(conn, send.room_id);
  entry.returned_sends.push_back(std::move(send));
  return {trf("Your message to {} couldn't be sent; it's back in that room's box",
              "No se pudo enviar tu mensaje a {}; volvió al cuadro de esa sala", isolate("#" + room)),
          false, {nonce}};
}

// Held sends of the room now selected come into the composer, as far as
// their images fit. Returns what the user is to be told.
Told restore_held(ChannelEntry& entry) {
  if (!entry.selected_room || entry.returned_sends.empty()) return {};
  bool draft = false, held = false;
  std::vector<std::uint64_t> moved;
  std::erase_if(entry.returned_sends, [&](PendingSend& s) {
    if (s.room_id != *entry.selected_room) return false;
    const std::size_t images = entry.attachments.size();
    const Restored r = restore_send(entry, s);
    if (r.whole || entry.attachments.size() > images) moved.push_back(s.nonce);
    draft = r.draft || draft;
    held = held || !r.whole;
    return r.whole;
  });
  if (moved.empty()) return {};
  if (held) return {images_wait_text(), false, moved};
  if (!draft) return {};
  return {tr("Your message that couldn't be sent is below your draft",
             "Tu mensaje que no se pudo enviar está debajo de tu borrador"),
          false, moved};
}

// An edit comes back into its box only where the user sees its message and
// has no other changed edit open.
bool reopens_box(ChannelEntry& entry, const protocol::Message* m, EditBox& box) {
  if (!m || entry.selected_room != m->room_id || entry.flags.rules_shown || (entry.editing && edited(*entry.editing)))
    return false;
  entry.editing = std::move(box);
  entry.delete_prompt.reset();
  return true;
}

// The text of an edit box goes to the unsent file; the notice says why by
// `unsure`: the connection dropped before the server answered, else its
// message is no longer shown. Nothing when the box holds nothing to keep.
Told keep_edit(const App& app, const ChannelEntry& entry, const EditBox& box, std::optional<std::int64_t> room_id,
               bool unsure) {
  if (!edited(box)) return {};
  const std::string room = entry.connection && room_id ? room_name(*entry.connection, *room_id) : std::string();
  auto saved = save_unsent(app, {{entry.server.name, room, box.text}});
  if (saved && unsure)
    return {trf("Your edit may not have been saved as the connection dropped; it's kept in {}. Check before saving "
                "it again.",
                "Tu edición quizá no se guardó al cortarse la conexión; quedó en {}. Revisa antes de guardarla otra "
                "vez.",
                isolate(saved->string()))};
  if (saved)
    return {trf("The message you were editing is no longer shown; your edit is saved in {}",
                "El mensaje que editabas ya no se muestra; tu edición está guardada en {}", isolate(saved->string()))};
  log::error(kTarget, "saving unsent messages failed: {}", saved.error());
  if (unsure)
    return {trf("Your edit may not have been saved as the connection dropped; check before saving it again: {}",
                "Tu edición quizá no se guardó al cortarse la conexión; revisa antes de guardarla otra vez: {}",
                box.text),
            true};
  return {trf("The message you were editing is no longer shown; your edit: {}",
              "El mensaje que editabas ya no se muestra; tu edición: {}", box.text),
          true};
}

// A refused edit comes back: into its box when its message is still shown and
// no other changed edit is open there, else to the unsent file.
Told return_edit(App& app, ChannelEntry& entry, const UnansweredWrite& write) {
  const protocol::Message* m = find_message(*entry.connection, *write.edit);
  EditBox box{*write.edit, write.text, m ? m->body : std::string()};
  if (reopens_box(entry, m, box))
    return {tr("Your edit wasn't saved; it's back in its box", "Tu edición no se guardó; volvió a su cuadro")};
  return keep_gone_edit(app, entry, box);
}

// An edit a dropped connection never answered, now that its message is known
// as the server holds it: when that already has the edit's text, it was
// stored; otherwise it comes back like a refused one.
Told return_unsure_edit(App& app, ChannelEntry& entry, UnsureEdit edit) {
  const protocol::Message* m = find_message(*entry.connection, edit.message_id);
  if (m && m->body == trim_white_space(edit.text)) return {};
  EditBox box{edit.message_id, std::move(edit.text), m ? m->body : std::string()};
  if (reopens_box(entry, m, box))
    return {tr("Your edit may not have been saved as the connection dropped; it's back in its box. Check before "
               "saving it again.",
               "Tu edición quizá no se guardó al cortarse la conexión; volvió a su cuadro. Revisa antes de guardarla "
               "otra vez.")};
  return keep_edit(app, entry, box, m ? std::optional(m->room_id) : edit.room_id, true);
}

// Ends one write. Returns what the user is told, nothing for a send that had
// ended already with its room.
std::optional<Told> end_write(App& app, ChannelEntry& entry, const UnansweredWrite& write) {
  if (write.edit) return return_edit(app, entry, write);
  auto& pending = entry.connection->pending_sends;
  const auto it = std::ranges::find(pending, write.nonce, &PendingSend::nonce);
  if (it == pending.end()) return std::nullopt;
  PendingSend send = std::move(*it);
  pending.erase(it);
  return return_send(app, entry, std::move(send));
}

bool can_answer(const Answerable& can, const UnansweredWrite& write) { return write.edit ? can.edit : can.send; }

// The reason of the first doubtful refusal that can be this write's; the ones
// before it that cannot were another request's.
std::string take_reason(ChannelConnection& conn, const UnansweredWrite& write) {
  auto& doubtful = conn.doubtful;
  const auto it = std::ranges::find_if(doubtful, [&](const DoubtfulRefusal& d) { return can_answer(d.can, write); });
  if (it == doubtful.end()) return {};
  std::string reason = std::move(it->reason);
  doubtful.erase(doubtful.begin(), it + 1);
  return reason;
}

// The server's reason, then where the user's text went.
std::string joined(std::string reason, std::string_view kept) {
  if (kept.empty()) return reason;
  if (reason.empty()) return std::string(kept);
  const bool ends = reason.back() == '.' || reason.back() == '!' || reason.back() == '?';
  return reason + (ends ? " " : ". ") + std::string(kept);
}

// Ends the refused writes, each with its reason (empty when unknown), and says
// why and where their texts went.
void end_refused(App& app, ChannelEntry& entry, const std::vector<std::pair<UnansweredWrite, std::string>>& refused) {
  bool any = false;
  std::string reason;
  Told told;
  for (const auto& [write, why] : refused) {
    auto one = end_write(app, entry, write);
    if (!one) continue;  // ended with its room, and the user was told where its text went
    any = true;
    if (!why.empty()) reason = why;
    told.sends.insert(told.sends.end(), one->sends.begin(), one->sends.end());
    if (!one->text.empty()) {
      told.text = std::move(one->text);
      told.carried = one->carried;
    }
  }
  if (!any) return;
  if (told.text.empty()) {
    if (!reason.empty()) show_notice(app, NoticeText{std::move(reason), NoticeWeight::Plain, std::move(told.sends)});
    return;
  }
  told.text = joined(std::move(reason), told.text);
  tell(app, std::move(told));
}

// An own message stored after the send was made, with its text and images:
// the send itself, stored after all.
bool stored_as(const PendingSend& send, const protocol::Message& m, const Uuid& you) {
  if (!send.after || m.id <= *send.after || m.author_id != you || m.room_id != send.room_id || m.body != send.body)
    return false;
  return std::ranges::equal(m.attachments, send.attachments, {}, &protocol::Attachment::id, &protocol::Attachment::id);
}

// Takes a returned copy out of the composer, when it is there as it was put.
void withdraw_boxed(ChannelEntry& entry, const BoxedSend& boxed) {
  if (!boxed.added.empty()) {
    if (entry.composer.ends_with(boxed.added))
      entry.composer.resize(entry.composer.size() - boxed.added.size());
    else if (entry.composer == boxed.send.body)
      entry.composer.clear();
  }
  std::erase_if(entry.attachments, [&](const PendingAttachment& a) {
    return std::ranges::find(boxed.images, a.id) != boxed.images.end() &&
           std::holds_alternative<PendingAttachment::Uploaded>(a.state);
  });
}

// A send that came back turned out stored: its returned copy goes, with what
// said it had come back, so the user is not invited to post it twice.
void withdraw_returned(App& app, ChannelEntry& entry, const std::function<bool(const PendingSend&)>& stored) {
  std::vector<std::uint64_t> gone;
  std::erase_if(entry.boxed, [&](const BoxedSend& b) {
    if (!stored(b.send)) return false;
    withdraw_boxed(entry, b);
    gone.push_back(b.send.nonce);
    return true;
  });
  // Images of a boxed send that were still held go with it.
  std::erase_if(entry.returned_sends, [&](const PendingSend& s) {
    if (std::ranges::find(gone, s.nonce) != gone.end()) return true;
    if (!stored(s)) return false;
    gone.push_back(s.nonce);
    return true;
  });
  for (const std::uint64_t nonce : gone) forget_send_notices(app, nonce);
}

Task on(App& app, msg::ComposerChanged m) {
  ChannelEntry* entry = app.current_entry();
  if (!entry) return Task::none();
  entry->composer = std::move(m.text);
  if (!app.settings.hide_typing) send_typing(app, *entry);
  return Task::none();
}

Task on(App& app, msg::SendMessage) {
  if (!app.view_channel) return Task::none();
  return send_message(app, *app.view_channel);
}

Task on(App& app, msg::MentionChosen m) {
  if (ChannelEntry* entry = app.current_entry())
    if (const auto query = markup::mention_query(entry->composer)) {
      entry->composer.resize(query->at);
      entry->composer += "@" + m.name + " ";
    }
  return Task::focus("composer");
}

Task on(App& app, msg::RemoveAttachment m) {
  ChannelEntry* entry = app.current_entry();
  if (!entry) return Task::none();
  std::erase_if(entry->attachments, [&](const PendingAttachment& a) { return a.id == m.attachment; });
  if (entry->attachments.empty()) entry->flags.send_when_uploaded = false;
  return Task::none();
}

// A file name as text, each byte that is not well-formed UTF-8 as U+FFFD.
std::string display_name(const std::filesystem::path& path) {
  const std::string raw = path.filename().string();
  std::string out;
  for (std::size_t pos = 0; pos < raw.size();) {
    const auto d = markup::decode_utf8(raw, pos);
    const bool literal = raw.compare(pos, d.len, "\xEF\xBF\xBD") == 0;
    if (d.cp == 0xFFFD && !literal) out += "\xEF\xBF\xBD";
    else out.append(raw, pos, d.len);
    pos += d.len;
  }
  return out;
}

// The chooser stays open while the user may go elsewhere: its pictures are for
// the composer it was opened from.
Task on(App& app, msg::PickImages) {
  const auto target = shown_composer(app);
  if (!target) return Task::none();
  return perform([target]() -> Message {
    ui::FileDialog dialog{.title = tr("Attach images", "Adjuntar imágenes"),
                          .multiple = true,
                          .filter_name = tr("Images", "Imágenes"),
                          .patterns = {"*.png", "*.jpg", "*.jpeg", "*.gif", "*.webp"}};
    auto picked = ui::pick_files(dialog);
    msg::FilesChosen chosen{.target = target};
    if (!picked) chosen.chooser_error = std::move(picked.error());
    else
      for (auto& p : *picked) chosen.paths.emplace_back(std::move(p));
    return chosen;
  });
}

Task on(App& app, msg::FilesChosen m) {
  if (m.chooser_error) {
    log::warn(kTarget, "cannot show the file chooser: {}", *m.chooser_error);
    set_notice(app, tr("Couldn't open the file chooser. Drop or paste the images instead.",
                       "No se pudo abrir el selector de archivos. Arrastra o pega las imágenes."));
    return Task::none();
  }
  const auto target = m.target ? m.target : shown_composer(app);
  if (!target) return Task::none();
  std::vector<media::AttachSource> sources(m.paths.begin(), m.paths.end());
  return attach_images(app, *target, std::move(sources));
}

Task on(App& app, msg::PasteRequested) {
  if (!can_attach_images(app)) return Task::none();
  const auto target = shown_composer(app);
  // The clipboard owner may take a moment to answer: off the interface thread.
  return perform([target]() -> Message {
    ClipboardContent content;
    // A file manager's copy is attached as its files, whatever else it offers.
    for (auto& path : ui::clipboard_files()) content.files.emplace_back(std::move(path));
    if (content.files.empty())
      if (auto png = ui::clipboard_image_png()) content.image = std::make_shared<const std::vector<std::uint8_t>>(std::move(*png));
    return msg::ClipboardRead{std::move(content), target};
  });
}

Task on(App& app, msg::ClipboardRead m) {
  const auto target = m.target ? m.target : shown_composer(app);
  if (!target) return Task::none();
  if (!m.content.files.empty()) {
    std::vector<media::AttachSource> sources(m.content.files.begin(), m.content.files.end());
    return attach_images(app, *target, std::move(sources));
  }
  if (m.content.image) return attach_images(app, *target, {media::AttachSource(*m.content.image)});
  return Task::none();
}

Task on(App& app, msg::ImagePrepared m) {
  if (is_stale(app, m.channel, m.generation)) return Task::none();
  return on_image_prepared(app, m.channel, m.attachment, std::move(m.result), std::move(m.preview));
}

Task on(App& app, msg::UploadFinished m) {
  if (is_stale(app, m.channel, m.generation)) return Task::none();
  ChannelEntry* entry = app.entry(m.channel);
  if (!entry) return Task::none();
  auto it = std::ranges::find(entry->attachments, m.attachment, &PendingAttachment::id);
  if (it == entry->attachments.end()) return Task::none();
  if (!m.result) {
    it->state = PendingAttachment::UploadFailed{std::move(m.result.error())};
    entry->flags.send_when_uploaded = false;
    return Task::none();
  }
  if (app.gallery && it->image) app.gallery->save_uploaded_to_cache(m.channel, *m.result, it->image->bytes);
  it->state = PendingAttachment::Uploaded{std::move(*m.result)};
  const bool busy = std::ranges::any_of(entry->attachments, [](const PendingAttachment& a) {
    return std::holds_alternative<PendingAttachment::Waiting>(a.state) ||
           std::holds_alternative<PendingAttachment::Uploading>(a.state);
  });
  if (entry->flags.send_when_uploaded && !busy) return send_message(app, m.channel);
  return Task::none();
}

}  // namespace

Task update_composer(App& app, ComposerMessage m) {
  return std::visit([&](auto&& one) { return on(app, std::move(one)); }, std::move(m));
}

void send_typing(App& app, ChannelEntry& entry) {
  if (!entry.connected() || !entry.selected_room) return;
  const std::int64_t room = *entry.selected_room;
  const auto& rooms = entry.connection->rooms;
  const auto it = std::ranges::find(rooms, room, &protocol::Room::id);
  if (it == rooms.end() || it->kind != protocol::RoomKind::Text) return;
  if (!entry.connection->has_feature("typing")) return;
  if (trim_white_space(entry.composer).empty()) return;
  const auto now = app.services.now();
  if (entry.last_typing && entry.last_typing->first == room && now - entry.last_typing->second < 3s) return;
  entry.last_typing = {room, now};
  send_command(entry, protocol::client_message::Typing{room});
}

std::vector<const protocol::Member*> mention_suggestions(const ChannelConnection& connection, std::string_view text) {
  const auto query = markup::mention_query(text);
  if (!query) return {};
  const std::string q = ascii_lower(query->query);
  std::vector<const protocol::Member*> matches;
  // Display names lowered letter by letter as they are compared: this runs on
  // every redraw while the word is typed, over every member.
  auto display_starts_with_q = [&q](const std::string& name) {
    return name.size() >= q.size() &&
           std::ranges::equal(std::string_view(name).substr(0, q.size()), q, {}, [](char c) { return ascii_lower(c); });
  };
  for (const auto& [id, member] : connection.members) {
    if (id == connection.you.user_id) continue;
    if (member.username.starts_with(q) || display_starts_with_q(member.display_name)) matches.push_back(&member);
  }
  if (matches.size() == 1 && matches.front()->username == q) return {};  // already complete
  // Online first, then by user name; the table's user-id order breaks ties,
  // so only the five shown need sorting.
  const auto shown = std::min<std::size_t>(matches.size(), 5);
  std::ranges::partial_sort(matches, matches.begin() + static_cast<std::ptrdiff_t>(shown),
                            [](const protocol::Member* a, const protocol::Member* b) {
                              return std::tuple(!a->online, std::string_view(a->username), a->user_id) <
                                     std::tuple(!b->online, std::string_view(b->username), b->user_id);
                            });
  matches.resize(shown);
  return matches;
}

std::optional<std::string> first_mention_suggestion(const App&, const ChannelEntry& entry) {
  if (!entry.connected()) return std::nullopt;
  const auto suggestions = mention_suggestions(*entry.connection, entry.composer);
  if (suggestions.empty()) return std::nullopt;
  return suggestions.front()->username;
}

bool can_attach_images(App& app) { return composer_target(app) != nullptr; }

std::optional<AttachTarget> shown_composer(const App& app) {
  const ChannelEntry* entry = app.current_entry();
  if (!entry || !entry->selected_room) return std::nullopt;
  return AttachTarget{entry->id(), entry->generation, *entry->selected_room};
}

Task attach_images(App& app, const AttachTarget& target, std::vector<media::AttachSource> sources) {
  const std::uint64_t channel = target.channel;
  ChannelEntry* entry = app.entry(channel);
  if (!entry || entry->generation != target.generation || !entry->connected() || !entry->selected_room)
    return Task::none();
  const ChannelConnection& conn = *entry->connection;
  if (!conn.has_room(target.room)) return Task::none();
  if (!conn.has_feature("attachments") || conn.max_upload_bytes == 0 ||
      !conn.permissions.contains(protocol::Permissions::ATTACH_FILES))
    return Task::none();
  const std::uint64_t limit = conn.max_upload_bytes;
  std::vector<Task> tasks;
  for (auto& source : sources) {
    if (entry->attachments.size() >= MAX_PENDING_IMAGES) {
      set_notice(app, trf("Up to {} images per message", "Hasta {} imágenes por mensaje", MAX_PENDING_IMAGES));
      break;
    }
    const std::uint64_t id = entry->next_attachment_id++;
    const auto* path = std::get_if<std::filesystem::path>(&source);
    entry->attachments.push_back(
        PendingAttachment{.id = id, .name = path ? display_name(*path) : tr("Pasted image", "Imagen pegada")});
    tasks.push_back(perform([source = std::move(source), limit, channel, id, generation = entry->generation]() -> Message {
      auto prepared = media::attach_image_task(source, limit);
      msg::ImagePrepared out{.result = std::unexpected(std::string()), .channel = channel, .attachment = id,
                             .generation = generation};
      if (prepared) {
        out.result = std::make_shared<const media::PreparedImage>(std::move(prepared->first));
        out.preview = std::move(prepared->second);
      } else {
        out.result = std::unexpected(std::move(prepared.error()));
      }
      return out;
    }));
  }
  return Task::batch(std::move(tasks));
}

Task on_image_prepared(App& app, std::uint64_t channel, std::uint64_t attachment, PreparedResult result,
                       media::ImageHandle preview) {
  ChannelEntry* entry = app.entry(channel);
  if (!entry) return Task::none();
  auto it = std::ranges::find(entry->attachments, attachment, &PendingAttachment::id);
  if (it == entry->attachments.end()) return Task::none();
  if (!result) {
    it->state = PendingAttachment::UploadFailed{std::move(result.error())};
    entry->flags.send_when_uploaded = false;
    return Task::none();
  }
  it->image = std::move(*result);
  it->preview = std::move(preview);
  it->state = PendingAttachment::Uploading{};
  // Uploads wait on the network on the blocking pool; every failure, a
  // stopping runtime included, comes back as a text.
  return perform([image = it->image, slot = entry->slots.media, channel, attachment,
                  generation = entry->generation]() -> Message {
    auto r = media::upload_channel_file(image->bytes, image->kind, slot);
    UploadResult result = r ? UploadResult(std::move(r->first)) : std::unexpected(std::move(r.error()));
    return msg::UploadFinished{std::move(result), channel, attachment, generation};
  });
}

void request_refused(App& app, ChannelEntry& entry, std::string reason, Answerable can) {
  if (!entry.connection || entry.connection->unanswered.empty() || !(can.send || can.edit)) {
    set_notice(app, std::move(reason));
    return;
  }
  ChannelConnection& conn = *entry.connection;
  auto& writes = conn.unanswered;
  if (!can.other && conn.doubtful.empty() && can_answer(can, writes.front())) {
    const UnansweredWrite oldest = writes.front();
    writes.erase(writes.begin());
    end_refused(app, entry, {{oldest, std::move(reason)}});
    return;
  }
  // Perhaps another request's answer: the text stays out until that is known.
  conn.doubtful.push_back(DoubtfulRefusal{reason, can});
  const std::uint64_t ping = conn.next_ping++;
  if (send_command(entry, protocol::client_message::Ping{ping})) {
    conn.settling = ping;
    conn.settles = writes;
  }
  set_notice(app, std::move(reason));
}

void refusals_settled(App& app, ChannelEntry& entry, std::uint64_t pong) {
  if (!entry.connection || entry.connection->settling != pong) return;
  ChannelConnection& conn = *entry.connection;
  std::vector<std::pair<UnansweredWrite, std::string>> refused;
  for (const UnansweredWrite& w : conn.settles) {
    const auto it = std::ranges::find(conn.unanswered, w);
    if (it == conn.unanswered.end()) continue;  // answered meanwhile
    conn.unanswered.erase(it);
    refused.emplace_back(w, take_reason(conn, w));
  }
  conn.doubtful.clear();
  conn.settling.reset();
  conn.settles.clear();
  end_refused(app, entry, refused);
}

void message_answered(App& app, ChannelEntry& entry, const UnansweredWrite& write) {
  if (!entry.connection) return;
  if (!write.edit) {
    std::erase_if(entry.connection->pending_sends, [&](const PendingSend& p) { return p.nonce == write.nonce; });
    // Its copy came back meanwhile: it was stored after all.
    withdraw_returned(app, entry, [&](const PendingSend& s) { return s.nonce == write.nonce; });
  }
  auto& conn = *entry.connection;
  auto& writes = conn.unanswered;
  const auto it = std::ranges::find(writes, write);
  if (it == writes.end()) return;
  const std::vector<UnansweredWrite> before(writes.begin(), it);
  writes.erase(writes.begin(), it + 1);
  std::vector<std::pair<UnansweredWrite, std::string>> refused;
  for (const UnansweredWrite& w : before) refused.emplace_back(w, take_reason(conn, w));
  if (writes.empty()) {
    conn.doubtful.clear();
    conn.settling.reset();
    conn.settles.clear();
  }
  end_refused(app, entry, refused);
}

void sends_seen_stored(App& app, ChannelEntry& entry, std::int64_t room, const std::vector<protocol::Message>& messages) {
  if ((entry.returned_sends.empty() && entry.boxed.empty()) || !entry.connection) return;
  const Uuid you = entry.connection->you.user_id;
  std::set<std::int64_t> matched;
  withdraw_returned(app, entry, [&](const PendingSend& s) {
    if (s.room_id != room) return false;
    for (const auto& m : messages)
      if (!matched.contains(m.id) && stored_as(s, m, you)) {
        matched.insert(m.id);
        return true;
      }
    return false;
  });
}

void end_room_sends(App& app, ChannelEntry& entry, std::int64_t room) {
  if (!entry.connection) return;
  // Their places among the unanswered stay: the server's answers to them may
  // still come, and each must end its own request, not a later one.
  std::vector<std::string> bodies;
  const auto in_room = [&](PendingSend& p) {
    if (p.room_id != room) return false;
    bodies.push_back(std::move(p.body));
    return true;
  };
  std::erase_if(entry.connection->pending_sends, in_room);
  std::erase_if(entry.returned_sends, in_room);
  // An edit of a message of the room goes with the room's texts.
  if (entry.editing)
    if (const protocol::Message* m = find_message(*entry.connection, entry.editing->message_id);
        m && m->room_id == room) {
      if (edited(*entry.editing)) bodies.push_back(std::move(entry.editing->text));
      entry.editing.reset();
    }
  tell(app, keep_for_deleted_room(app, entry, room_name(*entry.connection, room), bodies));
}

namespace {

// What the user wrote in a channel and has not seen sent: unanswered and
// returned sends, unanswered edits, a changed edit and the box's text.
std::vector<UnsentText> unsent_texts(const ChannelEntry& entry) {
  std::vector<UnsentText> texts;
  const auto room_of = [&](std::int64_t room) {
    return entry.connection ? room_name(*entry.connection, room) : std::string();
  };
  const auto keep = [&](std::int64_t room, const std::string& body) {
    if (!trim_white_space(body).empty()) texts.push_back({entry.server.name, room_of(room), body});
  };
  if (entry.connection)
    for (const auto& p : entry.connection->pending_sends) keep(p.room_id, p.body);
  for (const auto& p : entry.returned_sends) keep(p.room_id, p.body);
  // Edits not seen stored: those still unanswered, and those a dropped connection left unsure.
  std::vector<UnsureEdit> edits = entry.unsure_edits;
  if (entry.connection) std::ranges::move(unanswered_edits(*entry.connection), std::back_inserter(edits));
  for (const auto& e : edits) keep(e.room_id.value_or(0), e.text);
  if (entry.editing && edited(*entry.editing)) keep(entry.selected_room.value_or(0), entry.editing->text);
  keep(entry.selected_room.value_or(0), entry.composer);
  return texts;
}

constexpr std::string_view kUnsentAtQuitMark = "unsent-at-quit";

}  // namespace

Told keep_unsent_texts(const App& app, const std::vector<const ChannelEntry*>& entries) {
  std::vector<UnsentText> texts;
  std::vector<std::string> names;
  for (const ChannelEntry* entry : entries) {
    auto more = unsent_texts(*entry);
    if (more.empty()) continue;
    texts.insert(texts.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    names.push_back(isolate(entry->server.name));
  }
  if (texts.empty()) return {};
  std::string where;
  for (const auto& n : names) where += (where.empty() ? "" : ", ") + n;
  auto saved = save_unsent(app, texts);
  if (saved)
    return {trf("What you wrote in {} and hadn't sent is saved in {}",
                "Lo que escribiste en {} y no se había enviado está guardado en {}", where, isolate(saved->string()))};
  log::error(kTarget, "saving unsent messages failed: {}", saved.error());
  return {trf("What you wrote in {} and hadn't sent: {}", "Lo que escribiste en {} y no se había enviado: {}", where,
              joined_bodies(texts)),
          true};
}

void keep_unsent_at_quit(App& app) {
  if (std::exchange(app.unsent_kept_at_quit, true)) return;  // a second quit would write them twice
  std::vector<UnsentText> texts;
  for (const ChannelEntry& entry : app.channels) {
    auto more = unsent_texts(entry);
    texts.insert(texts.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  if (texts.empty()) return;
  auto saved = save_unsent(app, texts);
  if (!saved) {
    log::error(kTarget, "saving unsent messages at quit failed: {}", saved.error());
    return;
  }
  // The window is going: the next start says where they are.
  const auto mark = app.data_dir / kUnsentAtQuitMark;
  const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::close(fd) != 0)
    log::error(kTarget, "marking the unsent messages for the next start failed: {}", store::os_error_text(errno));
  log::info(kTarget, "what was not sent is kept in {}", saved->string());
}

std::optional<std::filesystem::path> take_unsent_at_quit(const std::filesystem::path& data_dir) {
  const auto mark = data_dir / kUnsentAtQuitMark;
  if (::unlink(mark.c_str()) == 0) return data_dir / kUnsentFile;
  if (errno != ENOENT)
    log::error(kTarget, "removing {} failed: {}", mark.string(), store::os_error_text(errno));
  return std::nullopt;
}

Told keep_gone_edit(const App& app, const ChannelEntry& entry, const EditBox& box) {
  const protocol::Message* m = entry.connection ? find_message(*entry.connection, box.message_id) : nullptr;
  return keep_edit(app, entry, box, m ? std::optional(m->room_id) : entry.selected_room, false);
}

std::vector<UnsureEdit> unanswered_edits(const ChannelConnection& connection) {
  std::vector<UnsureEdit> edits;
  for (const UnansweredWrite& w : connection.unanswered) {
    if (!w.edit) continue;
    const protocol::Message* m = find_message(connection, *w.edit);
    edits.push_back(UnsureEdit{*w.edit, m ? std::optional(m->room_id) : std::nullopt, w.text});
  }
  return edits;
}

void return_unsure_edits(App& app, ChannelEntry& entry, std::vector<UnsureEdit> edits) {
  if (!entry.connection) return;
  // Those still waiting from an earlier drop wait on this connection now.
  std::ranges::move(edits, std::back_inserter(entry.unsure_edits));
  std::vector<std::string> room_gone;
  std::erase_if(entry.unsure_edits, [&](UnsureEdit& e) {
    if (e.room_id && entry.connection->has_room(*e.room_id)) {
      request_history(entry, *e.room_id, false);
      return false;
    }
    if (e.room_id) room_gone.push_back(std::move(e.text));
    else tell(app, keep_edit(app, entry, EditBox{e.message_id, std::move(e.text), {}}, std::nullopt, true));
    return true;
  });
  tell(app, keep_for_deleted_room(app, entry, std::nullopt, room_gone));
}

void settle_unsure_edits(App& app, ChannelEntry& entry, std::int64_t room) {
  if (entry.unsure_edits.empty() || !entry.connection) return;
  std::vector<UnsureEdit> settled;
  std::erase_if(entry.unsure_edits, [&](UnsureEdit& e) {
    if (e.room_id != room) return false;
    settled.push_back(std::move(e));
    return true;
  });
  for (auto& e : settled) tell(app, return_unsure_edit(app, entry, std::move(e)));
}

Told keep_report_note(const App& app, const ChannelEntry& entry, const UnansweredReport& report, std::string lead) {
  if (trim_white_space(report.note).empty()) return {};
  const std::string room = entry.connection ? room_name(*entry.connection, report.room_id) : std::string();
  auto saved = save_unsent(app, {{entry.server.name, room, report.note}});
  if (saved)
    return {trf("{}. Its note is saved in {}", "{}. Su nota está guardada en {}", lead, isolate(saved->string()))};
  log::error(kTarget, "saving unsent messages failed: {}", saved.error());
  return {trf("{}. Its note: {}", "{}. Su nota: {}", lead, report.note), true};
}

void tell(App& app, Told told) {
  if (told.text.empty()) return;
  show_notice(app, NoticeText{std::move(told.text), told.carried ? NoticeWeight::Carried : NoticeWeight::Kept,
                              std::move(told.sends)});
}

void return_unsure_sends(App& app, ChannelEntry& entry, std::vector<PendingSend> sends) {
  if (sends.empty() || !entry.connection) return;
  std::vector<std::string> gone;
  std::vector<std::uint64_t> back;
  for (auto& send : sends) {
    if (entry.connection->has_room(send.room_id)) {
      back.push_back(send.nonce);
      entry.returned_sends.push_back(std::move(send));
    } else {
      gone.push_back(std::move(send.body));
    }
  }
  Told saved = keep_for_deleted_room(app, entry, std::nullopt, gone);
  restore_held(entry);  // the notice below says where they are
  if (!saved.text.empty()) return tell(app, std::move(saved));
  tell(app, {tr("Messages you sent as the connection dropped may not have arrived; they're back in their rooms' "
                "boxes. Check before sending them again.",
                "Los mensajes que enviaste cuando se cortó la conexión quizá no llegaron; volvieron al cuadro de "
                "sus salas. Revisa antes de enviarlos otra vez."),
             false, std::move(back)});
}

void restore_returned_sends(App& app, ChannelEntry& entry) { tell(app, restore_held(entry)); }

Task send_message(App& app, std::uint64_t channel) {
  ChannelEntry* entry = app.entry(channel);
  if (!entry) return Task::none();
  entry->last_typing.reset();  // the next keystroke may tell the room at once
  if (!entry->connected() || !entry->selected_room || !entry->commands) return Task::none();
  // The server refuses a longer body: it stays in the composer to be shortened.
  if (trim_white_space(entry->composer).size() > MAX_MESSAGE_BYTES) {
    entry->flags.send_when_uploaded = false;
    set_notice(app, message_too_long_text());
    return Task::none();
  }

  const bool busy = std::ranges::any_of(entry->attachments, [](const PendingAttachment& a) {
    return std::holds_alternative<PendingAttachment::Waiting>(a.state) ||
           std::holds_alternative<PendingAttachment::Uploading>(a.state);
  });
  if (busy) {
    entry->flags.send_when_uploaded = true;  // the last upload sends again
    return Task::none();
  }
  std::vector<protocol::Attachment> attachments;
  std::vector<SentImage> images;
  for (const auto& a : entry->attachments)
    if (const auto* up = std::get_if<PendingAttachment::Uploaded>(&a.state)) {
      attachments.push_back(up->attachment);
      images.push_back(SentImage{a.name, a.preview});
    }

  std::string body(trim_white_space(entry->composer));
  if (body.empty() && attachments.empty()) return Task::none();

  ChannelConnection& conn = *entry->connection;
  const std::int64_t room = *entry->selected_room;
  std::vector<std::string> ids;
  for (const auto& a : attachments) ids.push_back(a.id);
  const std::uint64_t nonce = entry->next_nonce;

  protocol::ClientMessage request;
  const auto server = decode_fingerprint(entry->server);
  if (server && conn.has_feature("signed-messages")) {
    const protocol::MessageSigningFields fields{*server, room, conn.you.user_id, std::nullopt, body,
                                                attachment_ids(attachments)};
    auto proof = protocol::sign_message(fields, protocol::SigningKey::from_seed(app.device_key.seed), unix_millis(app));
    request = protocol::client_message::SendMessageSigned{room, body, nonce, std::move(ids), std::move(proof)};
  } else {
    request = protocol::client_message::SendMessage{room, body, nonce, std::move(ids)};
  }

  // Queued first: a session that has ended keeps the text in the composer
  // instead of showing a message that never leaves.
  if (!send_command(*entry, std::move(request))) {
    entry->flags.send_when_uploaded = false;
    set_notice(app, trf("Not sent: the connection to {} has closed. Your message is still in the box.",
                        "No se envió: se cerró la conexión con {}. Tu mensaje sigue en el cuadro.",
                        isolate(entry->server.name)));
    return Task::none();
  }
  ++entry->next_nonce;
  conn.unanswered.push_back(UnansweredWrite{nonce, std::nullopt});
  conn.pending_sends.push_back(
      PendingSend{room, std::move(body), attachments, nonce, newest_known(*entry, room), std::move(images)});
  entry->composer.clear();
  entry->attachments.clear();
  entry->boxed.clear();  // what came back was sent again with the rest
  entry->flags.send_when_uploaded = false;

  std::vector<Task> tasks;
  if (app.gallery)
    for (const auto& a : attachments) tasks.push_back(gallery_task(app.gallery->remember_local_image(channel, a)));
  return Task::batch(std::move(tasks));
}

protocol::MessageProof sign_message_edit(const App& app, const protocol::Message& message,
                                         const ChannelConnection& connection, const protocol::Fingerprint& server,
                                         std::string_view body) {
  const protocol::MessageSigningFields fields{server, message.room_id, connection.you.user_id, message.id, body,
                                              attachment_ids(message.attachments)};
  return protocol::sign_message(fields, protocol::SigningKey::from_seed(app.device_key.seed), unix_millis(app));
}

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') out += text[i];
    else if (i + 1 < text.size() && text[i + 1] == '\n') continue;  // the LF follows
    else out += '\n';
  }
  return out;
}

}  // namespace pilsar::app
