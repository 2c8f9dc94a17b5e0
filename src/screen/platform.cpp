/*
 * Handles share and watch requests on a platform without screen capture: no sources are listed,
 * and a request that passes its checks ends in a translated error notice. The returned outcomes
 * leave stopping the own share, the error cue and the notice to the caller.
 */
#include "screen/platform.hpp"

#include "i18n/i18n.hpp"

namespace pilsar::screen {

std::vector<std::string> capture_sources() { return {}; }

bool capture_supported() { return false; }

std::string capture_start_error() {
  return tr("Screen sharing only works on Windows for now", "Compartir pantalla por ahora solo funciona en Windows");
}

std::string watch_window_error() {
  return tr("Watching screens only works on Windows for now", "Ver pantallas por ahora solo funciona en Windows");
}

ShareStartOutcome start_screen_share(const SharePicker& picker, bool in_voice, bool voice_channel_connected) {
  ShareStartOutcome out;
  // Outside voice, or when the chosen index is not within picker.sources, the outcome is empty and
  // nothing is stopped.
  if (!in_voice || picker.chosen >= picker.sources.size()) return out;
  // The running own share is stopped even when the voice channel is not connected; in that case no
  // notice follows.
  out.stop_own_share = true;
  if (!voice_channel_connected) return out;
  // The capture would start here; on this platform it fails at once.
  const std::string reason = capture_start_error();
  out.error_cue = true;
  out.notice = trf("Couldn't share the screen: {}", "No se pudo compartir la pantalla: {}", reason);
  return out;
}

std::string watch_title(const std::optional<std::string>& sharer) {
  return trf("{}'s screen · pilsar", "Pantalla de {} · pilsar", sharer.value_or("?"));
}

std::optional<std::string> open_screen_window(const WatchRequest& request) {
  // A request made outside voice, for a share already watched, or for a share the channel does not
  // list is ignored without a notice.
  if (!request.in_voice || request.already_watched || !request.share_listed) return std::nullopt;
  // The window would open here with this title and these labels; it cannot on this platform.
  [[maybe_unused]] const std::string title = watch_title(request.sharer);
  const std::string reason = watch_window_error();
  return trf("Couldn't open the screen: {}", "No se pudo abrir la pantalla: {}", reason);
}

std::string share_stopped_notice(const std::string& reason) {
  return trf("Screen sharing stopped: {}", "Se dejó de compartir la pantalla: {}", reason);
}

}  // namespace pilsar::screen
