#pragma once
// The main window hosting the web view (GTK + WebKitGTK on Linux; Cocoa + WKWebView on
// macOS behind the same header).
#include <functional>
#include <optional>
#include <string>

namespace tunvera::app {

struct WindowOptions {
    std::string title = "Tunvera";
    std::string url;
    int width = 1000, height = 800;
    int min_width = 800, min_height = 600;
};

// Why no window can be shown here (no desktop session to show it in), or nothing. Asked
// before anything is made, so that a start without a desktop leaves nothing behind.
std::optional<std::string> no_desktop_session();

// Opens the window and runs the window system's loop until the window is closed.
void run_window(const WindowOptions& options, int& argc, char**& argv);

// Brings the window forward, from any thread: the window system's own thread does it once
// its loop runs (a second start of the program asks for this).
void present_window();

// A modal error message for failures before the window exists (a taken port).
void show_error_dialog(const std::string& message, int& argc, char**& argv);

}  // namespace tunvera::app
