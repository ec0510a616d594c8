/*
 * Shows the web view in a GTK window, and errors in a dialog of their own. run_window sets up GTK,
 * records the window in main_window and blocks in the main loop until the window's destroy handler
 * clears the pointer and quits the loop. present_window only queues present_now for that loop, so
 * the pointer is read on the window's thread and needs no lock. The desktop check reads the
 * environment alone and works before GTK is set up.
 */
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "app/window.hpp"
#include "core/places.hpp"
#include "tunvera_version.hpp"

namespace tunvera::app {

namespace {

GtkWidget* main_window = nullptr;  // touched on the window's thread only

gboolean present_now(gpointer) {
    // Once the window is gone the request is dropped. G_SOURCE_REMOVE makes the callback run once
    // per request; otherwise the loop would call it again whenever idle.
    if (!main_window)
        return G_SOURCE_REMOVE;
    GdkWindow* shown = gtk_widget_get_window(main_window);
    // On X11 a present with the server's time is not taken for an old request and
    // refused by the window manager's focus-stealing rule.
    guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    // There is no GdkWindow until the widget is realized, and one GTK build can serve both X11 and
    // Wayland, so the kind is tested at run time too.
    if (shown && GDK_IS_X11_WINDOW(shown))
        time = gdk_x11_get_server_time(shown);
#endif
    gtk_window_present_with_time(GTK_WINDOW(main_window), time);
    std::cerr << "NOTE: another start of Tunvera brought this window forward" << std::endl;
    return G_SOURCE_REMOVE;
}

void window_closed(GtkWidget*, gpointer) {
    main_window = nullptr;
    gtk_main_quit();
}

// Local storage (remembered folders, for instance) survives restarts in our own data folder.
WebKitWebsiteDataManager* make_data_manager() {
    const std::string base = (places::data_dir() / "webview").string();
    const std::string cache = (places::cache_dir() / "webview").string();
    return webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
}

}  // namespace

std::optional<std::string> no_desktop_session() {
    // A variable set to empty text counts as unset. Whether a display really answers is not tried
    // here.
    for (const char* variable : {"WAYLAND_DISPLAY", "DISPLAY"})
        if (const char* value = std::getenv(variable); value && *value)
            return std::nullopt;
    return "the Tunvera window needs a desktop session, and there is none here (neither "
           "DISPLAY nor WAYLAND_DISPLAY is set). tunvera-server runs the same service without "
           "a window: start it with --port 8123 (from a build folder, build/tunvera-server "
           "--port 8123 --static static) and open http://127.0.0.1:8123/ in a browser.";
}

void run_window(const WindowOptions& options, int& argc, char**& argv) {
    // The application id names the window's class, so desktops match it to the desktop
    // entry and its icon.
    g_set_prgname(kAppId);
    // Without a program name GTK would take one from argv[0], so the name is set before this call.
    // gtk_init ends the process when no display can be opened.
    gtk_init(&argc, &argv);
    gtk_window_set_default_icon_name(kAppId);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    main_window = window;
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    GdkGeometry hints{};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

    WebKitWebsiteDataManager* data = make_data_manager();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    // The context holds its own reference to the data manager, and the view one to the context, so
    // both live as long as the view needs them.
    g_object_unref(data);
    g_object_unref(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url.c_str());

    // Without this handler closing the window would leave gtk_main running and run_window would
    // not return.
    g_signal_connect(window, "destroy", G_CALLBACK(window_closed), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
}

void present_window() {
    g_idle_add(present_now, nullptr);
}

void show_error_dialog(const std::string& message, int& argc, char**& argv) {
    // Unlike gtk_init, this returns false when no display opens instead of ending the process.
    if (!gtk_init_check(&argc, &argv))
        return;  // no display: standard error has it already
    // The message goes in through "%s", so a percent sign in it is shown as it is.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_CLOSE, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Tunvera cannot start");
    // Runs a loop of its own, so gtk_main is not needed; it leaves the dialog for us to destroy.
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace tunvera::app
