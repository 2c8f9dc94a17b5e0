#pragma once
// The application message: every user action, timer tick, window event,
// finished task and channel connection event reaches App::update as exactly
// one of these. Grouped by area; each area is a variant of its own, and
// Message is the variant of the areas.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <pilsar/protocol/enums.hpp>

#include "account/client.hpp"
#include "account/records.hpp"
#include "account/tasks.hpp"
#include "app/state.hpp"
#include "audio/settings.hpp"
#include "gallery/gallery.hpp"
#include "media/image.hpp"
#include "media/prepare.hpp"
#include "net/records.hpp"
#include "preview/preview.hpp"
#include "sounds/cue.hpp"
#include "ui/task.hpp"
#include "update/update.hpp"

namespace pilsar::quic {
class Connection;
}

namespace pilsar::app {

template <class T>
using AccountResult = std::expected<T, account::AccountError>;
using DirectResult = std::expected<std::shared_ptr<quic::Connection>, std::string>;

// What a clipboard read found.
struct ClipboardContent {
  std::vector<std::filesystem::path> files;
  std::shared_ptr<const std::vector<std::uint8_t>> image;  // encoded picture bytes
};

// The composer images were asked for: its channel, the generation of that
// channel's entry (a replaced entry has a composer of its own) and the room open
// then. Pictures that arrive once the channel or the room is gone are dropped.
struct AttachTarget {
  std::uint64_t channel = 0;
  std::uint64_t generation = 0;
  std::int64_t room = 0;
};

using PreparedResult = std::expected<std::shared_ptr<const media::PreparedImage>, std::string>;
using UploadResult = std::expected<protocol::Attachment, std::string>;
using UpdateCheckResult = update::CheckOutcome;
using UpdateDownloadResult = std::expected<update::DownloadedUpdate, std::string>;

namespace msg {
// Account, sign-in and friends. `session`: the stamp of the session the
// request was made for (App::session_stamp); results of any other are dropped.
struct SignInFieldChanged { std::string text; bool password = false; };
struct SignIn {};
struct SignedIn { AccountResult<account::Session> result; };
struct OpenAccountWebPage { bool forgot = false; };
struct OpenAccount {};
struct AccountLinkReady { AccountResult<std::string> result; std::uint64_t session = 0; };
struct WindowFocused {};
struct WindowUnfocused {};
struct ProfileLoaded { AccountResult<account::User> result; std::uint64_t session = 0; };
struct CertificateLoaded { AccountResult<protocol::IdentityCert> result; std::uint64_t session = 0; };
struct SignOut {};
struct RefreshFriends {};
struct FriendsLoaded { AccountResult<account::Friends> result; std::uint64_t session = 0; std::uint64_t request = 0; };
struct FriendAction { account::FriendAction action; };
// `username`: the name a request by name was for, put back in the field when it fails.
struct FriendActionDone { AccountResult<void> result; std::uint64_t session = 0; std::string username = {}; };
struct FriendUsernameChanged { std::string text; };
struct AuthKeysLoaded { AccountResult<account::AuthKeySet> result; };
// The stored session's deletion at sign-out finished; `forgotten` false: a copy may remain.
struct SessionDeleted { bool forgotten = true; };
// The session's save after sign-in or a profile change finished; `error` says
// it is in neither the keyring nor the fallback file.
struct SessionStored { std::optional<std::string> error; std::uint64_t session = 0; };

// Channels.
struct SelectChannel { std::uint64_t channel = 0; };
struct RemoveChannel { std::uint64_t channel = 0; };
struct EditChannelAddress { std::uint64_t channel = 0; };
struct LeaveChannelPrompt { bool shown = false; };
struct LeaveChannel {};
struct Reconnect { std::uint64_t channel = 0; };
struct OpenAddChannel {};
struct CloseAddChannel {};
struct AddChannelAddressChanged { std::string text; };
struct AddChannelPasswordChanged { std::string text; };
struct AddChannel {};
// `generation`: that of the entry whose stream made the event (0: made by hand).
// `receipt`: held while the event waits for the window; once the message is
// gone, its stream may hand over the next event.
struct ChannelEvent {
  std::uint64_t channel = 0;
  net::NetEvent event;
  std::uint64_t generation = 0;
  std::shared_ptr<void> receipt;
};
struct DismissServerNotice {};

// Rooms and messages.
struct OpenChannelRoom { std::uint64_t channel = 0; std::int64_t room = 0; };
struct OpenRoom { std::int64_t room = 0; };
struct MessagesScrolled { ui::Viewport viewport; };
struct OpenNewRoom { protocol::RoomKind kind = protocol::RoomKind::Text; };
struct NewRoomNameChanged { std::string text; };
struct CreateRoom {};
struct CloseNewRoom {};
struct EditRoom { std::int64_t room = 0; };
struct RoomNameChanged { std::string text; };
struct SaveRoom {};
struct MoveRoom { std::int32_t direction = 0; };
struct DeleteRoomPrompt { bool shown = false; };
struct DeleteRoom {};
struct CloseRoomEditor {};
struct StartEdit { std::int64_t message = 0; };
struct EditTextChanged { std::string text; };
struct SaveEdit {};
struct CancelEdit {};
struct DeleteMessagePrompt { std::optional<std::int64_t> message; };
struct DeleteMessage { std::int64_t message = 0; };

// Composer and attachments.
struct ComposerChanged { std::string text; };
struct SendMessage {};
struct PickImages {};
// `target`: the composer the chooser or the paste was opened for; none for a
// drop, which goes to the composer shown.
struct FilesChosen {
  std::vector<std::filesystem::path> paths;
  std::optional<std::string> chooser_error;  // why no file chooser could be shown
  std::optional<AttachTarget> target;
};
struct MentionChosen { std::string name; };
struct PasteRequested {};
struct ClipboardRead { ClipboardContent content; std::optional<AttachTarget> target; };
// `generation`: that of the entry the attachment was made for; a result for
// an entry since replaced is dropped.
struct ImagePrepared {
  PreparedResult result; std::uint64_t channel = 0; std::uint64_t attachment = 0; std::uint64_t generation = 0;
  media::ImageHandle preview;  // the composer's square tile
};
struct UploadFinished {
  UploadResult result; std::uint64_t channel = 0; std::uint64_t attachment = 0; std::uint64_t generation = 0;
};
struct RemoveAttachment { std::uint64_t attachment = 0; };

// Voice, audio and screens.
struct DirectPolicyChanged { std::uint64_t channel = 0; store::DirectPolicy policy = store::DirectPolicy::Never; };
struct DirectConnectFinished { DirectResult result; std::uint64_t channel = 0; std::uint32_t share = 0; };
struct StopWatching { std::uint64_t channel = 0; std::uint32_t share = 0; };
struct DirectAcceptFinished { DirectResult result; std::uint64_t channel = 0; };
struct DirectSessionClosed { std::uint64_t channel = 0; };
struct JoinVoice { std::int64_t room = 0; };
struct LeaveVoice {};
struct ToggleMute {};
struct ToggleDeafen {};
struct PushToTalk { bool pressed = false; };
struct UserVolumeChanged { Uuid user; float gain = 1.0f; };
struct AudioTick {};
struct ShowSharePicker { bool shown = false; };
struct ShareSourceSelected { std::uint64_t source = 0; };
struct ShareModeChanged { protocol::ShareMode mode = protocol::ShareMode::Game; };
struct ShareQualityChanged { std::uint32_t height = 1080; };
struct StartSharing {};
struct StopSharing {};
struct WatchShare { std::uint32_t share = 0; };
struct VoiceSettingChanged { audio::VoiceSettingChange change; };

// Channel settings, members and reports.
struct ChannelNameChanged { std::string text; };
struct SaveChannelName {};
struct JoinPolicyChanged { protocol::JoinPolicy policy = protocol::JoinPolicy::Open; };
struct ChannelPasswordChanged { std::string text; };
struct SaveAccess {};
struct ShowRules {};
struct RulesEditorAction { std::string text; };  // the editor's whole new text
struct RulesViewChanged { std::uint8_t view = 0; };
struct SaveRules {};
struct InviteUsesChanged { std::optional<std::uint32_t> uses; };
struct InviteExpiryChanged { std::optional<std::uint64_t> seconds; };
struct CreateInvite {};
struct OpenProfileCard { Uuid user; };
struct CloseProfileCard {};
struct OpenMemberMenu { Uuid user; };
struct CloseMemberMenu {};
struct MemberMenuAction { MemberAction action; };
struct ConfirmMemberAction { MemberAction action; };
struct RunMemberAction { MemberAction action; };
struct ToggleOfflineMembers {};
struct OpenChannelSettings {};
struct CloseChannelSettings {};
struct ChannelSettingsTabSelected { ChannelSettingsTab tab = ChannelSettingsTab::General; };
struct RevokeInvite { std::string code; };
struct UnbanMember { Uuid user; };
struct ReportMessage { std::optional<std::int64_t> message; };
struct ReportTargetChanged { std::uint8_t target = 0; };
struct ReportReasonChanged { std::uint8_t reason = 0; };
struct ReportOptionChanged { std::uint8_t option = 0; };
struct ReportNoteChanged { std::string text; };
struct SendReport {};
// `session` as for the account messages; `dialog`: the serial of the dialog it was sent from.
struct ReportSent { AccountResult<bool> result; std::uint64_t session = 0; std::uint64_t dialog = 0; };
struct ReportMedia { std::optional<std::pair<Uuid, std::uint8_t>> target; };
struct MediaReportReasonChanged { std::uint8_t reason = 0; };
struct MediaReportNoteChanged { std::string text; };
struct SendMediaReport {};
struct MediaReportSent { AccountResult<bool> result; std::uint64_t session = 0; std::uint64_t dialog = 0; };
struct ReportActionPrompt { std::optional<ReportActionPromptState> action; };
struct ReportAction { std::int64_t message = 0; std::uint8_t action = 0; Uuid author; };

// Preferences and the settings screen.
struct ThemeChanged { store::Theme theme = store::Theme::Dark; };
struct ShowLinkPreviewsToggled { bool show = true; };
struct ShowTypingToggled { bool show = true; };
struct NotificationLevelChanged { store::NotificationLevel level = store::NotificationLevel::Mentions; };
struct LanguageChanged { std::uint8_t language = 0; };
struct OpenSettings { std::uint8_t section = kLastSettingsSection; };
struct SoundsToggled { bool on = true; };
struct SoundVolumeChanged { float volume = 0.8f; };
struct SoundGroupToggled { bool on = true; std::uint8_t group = 0; };
struct PlayCue { std::uint32_t cue = 0; };
struct CloseSettings {};
struct SettingsSectionSelected { SettingsSection section = SettingsSection::Account; };
struct SignOutPrompt { bool shown = false; };
struct ManualUpdatesToggled { bool on = false; };

// Shell: timers, notices, keyboard, clipboard, links, images, quit.
struct TypingTick {};
struct NoticeTick {};
struct AnimationTick { Instant at{}; };
struct SignInWindowFocused { bool focused = false; };
struct LinkPreviewFetched { std::optional<preview::LinkPreview> preview; std::string url; };
struct CopyToClipboard { std::string text; };
struct DismissNotice {};
struct Quit {};
struct KeyPressed { ui::KeyEvent event; };
struct Gallery { gallery::GalleryMessage message; };
struct OpenLink { std::string url; };
struct BrowserFailed { std::string error; };  // the launcher ended with a failure
struct Noop {};

// Self-update.
struct CheckForUpdates { bool manual = false; };
struct UpdateChecked { UpdateCheckResult result; bool manual = false; };
struct DownloadUpdate {};
struct UpdateDownloaded { UpdateDownloadResult result; };
struct InstallUpdate {};
struct OpenDownloadPage {};
}  // namespace msg

using AccountMessage =
    std::variant<msg::SignInFieldChanged, msg::SignIn, msg::SignedIn, msg::OpenAccountWebPage, msg::OpenAccount,
                 msg::AccountLinkReady, msg::WindowFocused, msg::WindowUnfocused, msg::ProfileLoaded,
                 msg::CertificateLoaded, msg::SignOut, msg::RefreshFriends, msg::FriendsLoaded, msg::FriendAction,
                 msg::FriendActionDone, msg::FriendUsernameChanged, msg::AuthKeysLoaded, msg::SessionDeleted,
                 msg::SessionStored>;
using ChannelsMessage =
    std::variant<msg::SelectChannel, msg::RemoveChannel, msg::EditChannelAddress, msg::LeaveChannelPrompt,
                 msg::LeaveChannel, msg::Reconnect, msg::OpenAddChannel, msg::CloseAddChannel,
                 msg::AddChannelAddressChanged, msg::AddChannelPasswordChanged, msg::AddChannel, msg::ChannelEvent,
                 msg::DismissServerNotice>;
using RoomsMessage =
    std::variant<msg::OpenChannelRoom, msg::OpenRoom, msg::MessagesScrolled, msg::OpenNewRoom,
                 msg::NewRoomNameChanged, msg::CreateRoom, msg::CloseNewRoom, msg::EditRoom, msg::RoomNameChanged,
                 msg::SaveRoom, msg::MoveRoom, msg::DeleteRoomPrompt, msg::DeleteRoom, msg::CloseRoomEditor,
                 msg::StartEdit, msg::EditTextChanged, msg::SaveEdit, msg::CancelEdit, msg::DeleteMessagePrompt,
                 msg::DeleteMessage>;
using ComposerMessage =
    std::variant<msg::ComposerChanged, msg::SendMessage, msg::PickImages, msg::FilesChosen, msg::MentionChosen,
                 msg::PasteRequested, msg::ClipboardRead, msg::ImagePrepared, msg::UploadFinished,
                 msg::RemoveAttachment>;
using VoiceMessage =
    std::variant<msg::DirectPolicyChanged, msg::DirectConnectFinished, msg::StopWatching, msg::DirectAcceptFinished,
                 msg::DirectSessionClosed, msg::JoinVoice, msg::LeaveVoice, msg::ToggleMute, msg::ToggleDeafen,
                 msg::PushToTalk, msg::UserVolumeChanged, msg::AudioTick, msg::ShowSharePicker,
                 msg::ShareSourceSelected, msg::ShareModeChanged, msg::ShareQualityChanged, msg::StartSharing,
                 msg::StopSharing, msg::WatchShare, msg::VoiceSettingChanged>;
using ModerationMessage =
    std::variant<msg::ChannelNameChanged, msg::SaveChannelName, msg::JoinPolicyChanged, msg::ChannelPasswordChanged,
                 msg::SaveAccess, msg::ShowRules, msg::RulesEditorAction, msg::RulesViewChanged, msg::SaveRules,
                 msg::InviteUsesChanged, msg::InviteExpiryChanged, msg::CreateInvite, msg::OpenProfileCard,
                 msg::CloseProfileCard, msg::OpenMemberMenu, msg::CloseMemberMenu, msg::MemberMenuAction,
                 msg::ConfirmMemberAction, msg::RunMemberAction, msg::ToggleOfflineMembers,
                 msg::OpenChannelSettings, msg::CloseChannelSettings, msg::ChannelSettingsTabSelected,
                 msg::RevokeInvite, msg::UnbanMember, msg::ReportMessage, msg::ReportTargetChanged,
                 msg::ReportReasonChanged, msg::ReportOptionChanged, msg::ReportNoteChanged, msg::SendReport,
                 msg::ReportSent, msg::ReportMedia, msg::MediaReportReasonChanged, msg::MediaReportNoteChanged,
                 msg::SendMediaReport, msg::MediaReportSent, msg::ReportActionPrompt, msg::ReportAction>;
using SettingsMessage =
    std::variant<msg::ThemeChanged, msg::ShowLinkPreviewsToggled, msg::ShowTypingToggled,
                 msg::NotificationLevelChanged, msg::LanguageChanged, msg::OpenSettings, msg::SoundsToggled,
                 msg::SoundVolumeChanged, msg::SoundGroupToggled, msg::PlayCue, msg::CloseSettings,
                 msg::SettingsSectionSelected, msg::SignOutPrompt, msg::ManualUpdatesToggled>;
using ShellMessage =
    std::variant<msg::TypingTick, msg::NoticeTick, msg::AnimationTick, msg::SignInWindowFocused,
                 msg::LinkPreviewFetched, msg::CopyToClipboard, msg::DismissNotice, msg::Quit, msg::KeyPressed,
                 msg::Gallery, msg::OpenLink, msg::BrowserFailed, msg::Noop>;
using UpdatesMessage = std::variant<msg::CheckForUpdates, msg::UpdateChecked, msg::DownloadUpdate,
                                    msg::UpdateDownloaded, msg::InstallUpdate, msg::OpenDownloadPage>;

namespace detail {
template <class T, class V>
struct in_variant : std::false_type {};
template <class T, class... A>
struct in_variant<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};
// The area (an alternative of V) whose variant holds T; no `type` when none does.
template <class T, class V>
struct area_of {};
template <class T, class First, class... Rest>
struct area_of<T, std::variant<First, Rest...>>
    : std::conditional_t<in_variant<T, First>::value, std::type_identity<First>, area_of<T, std::variant<Rest...>>> {};
}  // namespace detail

struct Message {
  using Area = std::variant<AccountMessage, ChannelsMessage, RoomsMessage, ComposerMessage, VoiceMessage,
                            ModerationMessage, SettingsMessage, ShellMessage, UpdatesMessage>;
  Area area;

  Message() : Message(msg::Noop{}) {}
  // Any single message, built in place in its area. Building, copying,
  // moving or destroying the nested variants instantiates visits over every
  // message type, so all of it is done out of line, once, in message.cpp,
  // which instantiates this constructor for each message type.
  template <class T>
    requires requires { typename detail::area_of<T, Area>::type; }
  Message(T m);
  Message(const Message&);
  Message(Message&&) noexcept;
  Message& operator=(const Message&);
  Message& operator=(Message&&) noexcept;
  ~Message();

  // The message as T, when it is one.
  template <class T>
  const T* as() const {
    const T* out = nullptr;
    std::visit(
        [&](const auto& a) {
          if constexpr (detail::in_variant<T, std::remove_cvref_t<decltype(a)>>::value) out = std::get_if<T>(&a);
        },
        area);
    return out;
  }
  template <class T>
  bool is() const {
    return as<T>() != nullptr;
  }

};

// The name of a message, for logs and test failures (never its payload).
std::string_view message_name(const Message& m);

}  // namespace pilsar::app
