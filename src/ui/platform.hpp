#pragma once
// Desktop services for the application: clipboard, file-open dialog, window
// attention (Task::request_attention). The blocking ones belong in Task::perform.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pilsar::ui {

// Clipboard text; interface thread only (the window owns the selection).
std::optional<std::string> clipboard_text();
bool set_clipboard_text(const std::string& text);

// PNG bytes of an image on the clipboard: the "image/png" target of the X11
// CLIPBOARD selection, or `wl-paste` on Wayland when it is installed. Blocking
// (bounded by a few seconds); nullopt when there is no image.
std::optional<std::vector<std::uint8_t>> clipboard_image_png();

// The local files a file manager put on the clipboard when the user copied
// them ("text/uri-list", or "x-special/gnome-copied-files"), as paths.
// Blocking like clipboard_image_png; empty when the clipboard holds no files.
std::vector<std::string> clipboard_files();

struct FileDialog {
  std::string title;
  bool multiple = true;
  std::string filter_name;            // "Images"
  std::vector<std::string> patterns;  // {"*.png", "*.jpg"}
};

// Opens the desktop's file chooser (the desktop portal on the session bus, else
// zenity, else kdialog) and waits for it.
// An empty list means the user cancelled; an error means no chooser could be
// shown (none installed, or it could not start or failed).
std::expected<std::vector<std::string>, std::string> pick_files(const FileDialog& dialog);

// Makes X protocol errors log a warning instead of ending the process, as
// Xlib's own handler does: a window that vanished while we answered its
// clipboard request is not worth the user's session.
void survive_x_errors();

// Runs a program (no shell) and returns its standard output when it exits 0
// within the time limit (0: no limit).
std::optional<std::string> run_and_capture(const std::vector<std::string>& argv, int timeout_ms);

}  // namespace pilsar::ui
