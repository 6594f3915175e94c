// The desktop shell: whether the program runs as a desktop application,
// its status-area icon with a small menu, and fatal messages shown as
// alerts.
//
// Desktop mode holds when $APPIMAGE names an existing file (the program was
// started from its AppImage; that path is BundlePath) or PELORIN_DESKTOP is
// "1" (set by the desktop launcher). It is decided once, by Decide, after
// the environment of earlier product names has been copied.
//
// The tray lives in a small module (libpelorin_tray.so, next to the
// executable) built on libayatana-appindicator3 and GTK 3 and loaded with
// dlopen, so machines without those libraries still start the program; it
// shows an AppIndicator where a StatusNotifier host runs and falls back to
// an XEmbed tray icon elsewhere.
//
// Run must be called on the process's main thread; Stop may be called from
// any thread. Menu actions run on new threads, never on the main thread.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::macui {

// One menu entry: an empty label is a separator.
struct MenuItem {
  std::string Label;
  std::function<void()> Action;
};

// The process mode from the values of $APPIMAGE and PELORIN_DESKTOP (null
// when unset): an AppImage path counts only when it names an existing
// regular file; the flag only when it is exactly "1".
struct Mode {
  std::string bundlePath;
  bool desktop = false;
};
Mode DecideFrom(const char* appimage, const char* desktopFlag);

// Reads $APPIMAGE and PELORIN_DESKTOP once; later calls do nothing.
void Decide();
// The AppImage the program runs from, or "" (after Decide).
const std::string& BundlePath();
// Whether the program runs as a desktop application (after Decide).
bool DesktopMode();

// Whether a display is there: DISPLAY or WAYLAND_DISPLAY is non-empty.
bool HaveDisplay();

// Loads the tray module (once); false when it is missing or lacks its entry
// points, with the reason in *why.
bool LoadTray(std::string* why = nullptr);

// The status icon's PNG bytes (36x36 RGBA).
std::span<const unsigned char> IconPNG();

// Writes the icon once into a private folder (mode 0700) under
// $XDG_RUNTIME_DIR ("pelorin-ai"; a fresh folder under the temporary folder
// when that is unset) and returns the file's path. Throws base::Error when it
// cannot be written.
std::string WriteIcon();

// Stores the items and the two callbacks, then runs the tray's main loop on
// the calling thread until Stop. The tool-tip is title; item i has the tag
// i. False at once (nothing shown, the registry still set) when the tray
// module is not loaded, the icon cannot be written or the display cannot
// be opened. reopen has no trigger on this platform; it is
// kept with the quit callback for the shell's contract.
bool Run(std::string_view title, std::function<void()> reopen, std::function<void()> quit,
         std::vector<MenuItem> items);

// Ends Run's main loop (g_idle_add(gtk_main_quit) in the module). Safe from
// any thread, also before Run has started its loop, and repeatable.
void Stop();

// Picks the action of a menu tag under the registry lock: -1 is the quit
// callback, 0..n-1 the item's action. Runs it on a new thread; an index that
// names nothing, or an item without an action, does nothing. Returns
// whether an action was started.
bool MenuSelected(int index);

// Shows a critical alert and waits until it is dismissed: runs
// zenity --error --no-markup --title TITLE --text MESSAGE (no shell, so the
// texts arrive unchanged) when zenity is on the PATH and a display is
// there; otherwise does nothing (the caller has logged the message).
// Returns whether zenity ran.
bool Alert(const std::string& title, const std::string& message);

// Starts a child process: path is the program, args its argument list
// (args[0] its name). The child gets the default signal mask and default
// handling of SIGPIPE, SIGINT, SIGTERM and SIGHUP whatever the parent
// blocks or ignores; with newSession it leads a session of its own; with
// nullStdin its standard input is /dev/null. Returns the child's id, or -1
// when it could not be started.
int StartProcess(const std::string& path, const std::vector<std::string>& args, bool newSession,
                 bool nullStdin);

// Finds an executable on $PATH ("" when none); a name holding "/" is taken
// as it is when executable.
std::string LookPath(const std::string& name);

}  // namespace pelorin::macui
