// Kept apart so Xlib's macros never meet the program's headers.
#include <X11/Xlib.h>

// Takes the keyboard away from the program's window the way another program
// would, through the X server: the runtime sees the focus go (no caret blinks)
// and the program hears of it through its own events.
void blur_window() {
  if (Display* d = XOpenDisplay(nullptr)) {
    XSetInputFocus(d, None, RevertToNone, CurrentTime);
    XCloseDisplay(d);
  }
}
