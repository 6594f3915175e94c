// The C interface between the program and its tray module
// (libpelorin_tray.so), which the program loads with dlopen. Kept in C
// types so the two sides never share C++ objects across the boundary.
#pragma once

extern "C" {

// Called on the tray's main thread with the tag of the chosen entry.
typedef void (*pelorin_tray_select_fn)(int tag);

// Shows the icon (a PNG file path) with the tool-tip title and the menu
// (count labels, "" a separator, tag = position), then runs the main loop
// until pelorin_tray_stop. Returns 0 after the loop ended, -1 when the
// display cannot be opened (nothing was shown).
typedef int (*pelorin_tray_run_fn)(const char* icon_path, const char* title, const char* const* labels,
                                   int count, pelorin_tray_select_fn on_select);
// Ends the main loop from any thread (also before it started).
typedef void (*pelorin_tray_stop_fn)(void);

}
