// The one place that instantiates the application message's variants.
#include "app/message.hpp"

namespace pilsar::app {

// Defined with the same requires clause as its declaration; a differing constraint would declare
// another overload instead of defining this one.
template <class T>
  requires requires { typename detail::area_of<T, Message::Area>::type; }
// Builds the area alternative in place and T in place inside it: for msg::SignIn{}, area_of finds
// AccountMessage, so area holds an AccountMessage whose active alternative is SignIn. m is by
// value, so an lvalue argument is copied once and an rvalue moved.
Message::Message(T m)
    : area(std::in_place_type<typename detail::area_of<T, Area>::type>, std::in_place_type<T>, std::move(m)) {}

// Defaulted only here, so other files see declarations and call these single definitions.
Message::Message(const Message&) = default;
// Declared noexcept, so containers such as std::vector<Message> move their elements on
// reallocation instead of copying them.
Message::Message(Message&&) noexcept = default;
Message& Message::operator=(const Message&) = default;
Message& Message::operator=(Message&&) noexcept = default;
// Destroying a Message destroys what its active message holds, such as the shared_ptr members of
// ChannelEvent, ImagePrepared or DirectConnectFinished.
Message::~Message() = default;

// Every message type; a type added to an area needs its line here (the link
// reports the one missing).
// AccountMessage
template Message::Message(msg::SignInFieldChanged);
// Each line instantiates the constructor for one type and checks its requires clause there, so a
// type that no area variant lists fails to compile at its own line.
template Message::Message(msg::SignIn);
template Message::Message(msg::SignedIn);
template Message::Message(msg::OpenAccountWebPage);
template Message::Message(msg::OpenAccount);
template Message::Message(msg::AccountLinkReady);
template Message::Message(msg::WindowFocused);
template Message::Message(msg::WindowUnfocused);
template Message::Message(msg::ProfileLoaded);
template Message::Message(msg::CertificateLoaded);
template Message::Message(msg::SignOut);
template Message::Message(msg::RefreshFriends);
template Message::Message(msg::FriendsLoaded);
template Message::Message(msg::FriendAction);
template Message::Message(msg::FriendActionDone);
template Message::Message(msg::FriendUsernameChanged);
template Message::Message(msg::AuthKeysLoaded);
template Message::Message(msg::SessionDeleted);
template Message::Message(msg::SessionStored);
// ChannelsMessage
template Message::Message(msg::SelectChannel);
template Message::Message(msg::RemoveChannel);
template Message::Message(msg::EditChannelAddress);
template Message::Message(msg::LeaveChannelPrompt);
template Message::Message(msg::LeaveChannel);
template Message::Message(msg::Reconnect);
template Message::Message(msg::OpenAddChannel);
template Message::Message(msg::CloseAddChannel);
template Message::Message(msg::AddChannelAddressChanged);
template Message::Message(msg::AddChannelPasswordChanged);
template Message::Message(msg::AddChannel);
// Copies of a ChannelEvent message share one receipt, so it stays held until the last copy of the
// Message is destroyed.
template Message::Message(msg::ChannelEvent);
template Message::Message(msg::DismissServerNotice);
// RoomsMessage
template Message::Message(msg::OpenChannelRoom);
template Message::Message(msg::OpenRoom);
template Message::Message(msg::MessagesScrolled);
template Message::Message(msg::OpenNewRoom);
template Message::Message(msg::NewRoomNameChanged);
template Message::Message(msg::CreateRoom);
template Message::Message(msg::CloseNewRoom);
template Message::Message(msg::EditRoom);
template Message::Message(msg::RoomNameChanged);
template Message::Message(msg::SaveRoom);
template Message::Message(msg::MoveRoom);
template Message::Message(msg::DeleteRoomPrompt);
template Message::Message(msg::DeleteRoom);
template Message::Message(msg::CloseRoomEditor);
template Message::Message(msg::StartEdit);
template Message::Message(msg::EditTextChanged);
template Message::Message(msg::SaveEdit);
template Message::Message(msg::CancelEdit);
template Message::Message(msg::DeleteMessagePrompt);
template Message::Message(msg::DeleteMessage);
// ComposerMessage
template Message::Message(msg::ComposerChanged);
template Message::Message(msg::SendMessage);
template Message::Message(msg::PickImages);
template Message::Message(msg::FilesChosen);
template Message::Message(msg::MentionChosen);
template Message::Message(msg::PasteRequested);
// A copied ClipboardRead copies its path vector but shares the image bytes through the shared_ptr.
template Message::Message(msg::ClipboardRead);
// A copied ImagePrepared shares the prepared image through its shared_ptr rather than copying the
// image.
template Message::Message(msg::ImagePrepared);
template Message::Message(msg::UploadFinished);
template Message::Message(msg::RemoveAttachment);
// VoiceMessage
template Message::Message(msg::DirectPolicyChanged);
// quic::Connection is only forward-declared in the header; the shared_ptr in DirectResult can
// still be copied and destroyed here, since its deleter was fixed where the pointer was created.
template Message::Message(msg::DirectConnectFinished);
template Message::Message(msg::StopWatching);
template Message::Message(msg::DirectAcceptFinished);
template Message::Message(msg::DirectSessionClosed);
template Message::Message(msg::JoinVoice);
template Message::Message(msg::LeaveVoice);
template Message::Message(msg::ToggleMute);
template Message::Message(msg::ToggleDeafen);
template Message::Message(msg::PushToTalk);
template Message::Message(msg::UserVolumeChanged);
template Message::Message(msg::AudioTick);
template Message::Message(msg::ShowSharePicker);
template Message::Message(msg::ShareSourceSelected);
template Message::Message(msg::ShareModeChanged);
template Message::Message(msg::ShareQualityChanged);
template Message::Message(msg::StartSharing);
template Message::Message(msg::StopSharing);
template Message::Message(msg::WatchShare);
template Message::Message(msg::VoiceSettingChanged);
// ModerationMessage
template Message::Message(msg::ChannelNameChanged);
template Message::Message(msg::SaveChannelName);
template Message::Message(msg::JoinPolicyChanged);
template Message::Message(msg::ChannelPasswordChanged);
template Message::Message(msg::SaveAccess);
template Message::Message(msg::ShowRules);
template Message::Message(msg::RulesEditorAction);
template Message::Message(msg::RulesViewChanged);
template Message::Message(msg::SaveRules);
template Message::Message(msg::InviteUsesChanged);
template Message::Message(msg::InviteExpiryChanged);
template Message::Message(msg::CreateInvite);
template Message::Message(msg::OpenProfileCard);
template Message::Message(msg::CloseProfileCard);
template Message::Message(msg::OpenMemberMenu);
template Message::Message(msg::CloseMemberMenu);
// MemberMenuAction, ConfirmMemberAction and RunMemberAction wrap the same MemberAction, yet each
// is its own struct and so its own alternative, needing its own line.
template Message::Message(msg::MemberMenuAction);
template Message::Message(msg::ConfirmMemberAction);
template Message::Message(msg::RunMemberAction);
template Message::Message(msg::ToggleOfflineMembers);
template Message::Message(msg::OpenChannelSettings);
template Message::Message(msg::CloseChannelSettings);
template Message::Message(msg::ChannelSettingsTabSelected);
template Message::Message(msg::RevokeInvite);
template Message::Message(msg::UnbanMember);
template Message::Message(msg::ReportMessage);
template Message::Message(msg::ReportTargetChanged);
template Message::Message(msg::ReportReasonChanged);
template Message::Message(msg::ReportOptionChanged);
template Message::Message(msg::ReportNoteChanged);
template Message::Message(msg::SendReport);
template Message::Message(msg::ReportSent);
template Message::Message(msg::ReportMedia);
template Message::Message(msg::MediaReportReasonChanged);
template Message::Message(msg::MediaReportNoteChanged);
template Message::Message(msg::SendMediaReport);
template Message::Message(msg::MediaReportSent);
template Message::Message(msg::ReportActionPrompt);
template Message::Message(msg::ReportAction);
// SettingsMessage
template Message::Message(msg::ThemeChanged);
// area_of searches Area's alternatives in declaration order and takes the first that lists T, so a
// type placed in two area variants would be built in the earlier one.
template Message::Message(msg::ShowLinkPreviewsToggled);
template Message::Message(msg::ShowTypingToggled);
template Message::Message(msg::NotificationLevelChanged);
template Message::Message(msg::LanguageChanged);
template Message::Message(msg::OpenSettings);
template Message::Message(msg::SoundsToggled);
template Message::Message(msg::SoundVolumeChanged);
template Message::Message(msg::SoundGroupToggled);
template Message::Message(msg::PlayCue);
template Message::Message(msg::CloseSettings);
template Message::Message(msg::SettingsSectionSelected);
template Message::Message(msg::SignOutPrompt);
template Message::Message(msg::ManualUpdatesToggled);
// ShellMessage
template Message::Message(msg::TypingTick);
template Message::Message(msg::NoticeTick);
template Message::Message(msg::AnimationTick);
template Message::Message(msg::SignInWindowFocused);
template Message::Message(msg::LinkPreviewFetched);
template Message::Message(msg::CopyToClipboard);
template Message::Message(msg::DismissNotice);
template Message::Message(msg::Quit);
template Message::Message(msg::KeyPressed);
// msg::Gallery wraps the gallery's own message type, so it needs this one line whatever that type
// holds.
template Message::Message(msg::Gallery);
template Message::Message(msg::OpenLink);
template Message::Message(msg::BrowserFailed);
// Message's default constructor delegates to Message(msg::Noop{}), so this line is also what lets
// a default-constructed Message link.
template Message::Message(msg::Noop);
// UpdatesMessage
template Message::Message(msg::CheckForUpdates);
template Message::Message(msg::UpdateChecked);
template Message::Message(msg::DownloadUpdate);
template Message::Message(msg::UpdateDownloaded);
template Message::Message(msg::InstallUpdate);
// as<T>() and is<T>() are templates in the header and are instantiated in each file that calls
// them, so they need no line here; only construction goes through these instantiations.
template Message::Message(msg::OpenDownloadPage);

}  // namespace pilsar::app
