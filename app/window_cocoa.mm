// The main window on macOS: a Cocoa window hosting a WKWebView. Built with ARC.
#import <Cocoa/Cocoa.h>
#import <WebKit/WebKit.h>

#include "app/window.hpp"

// Ends the application loop when the window closes, so that run_window returns and the
// caller can stop the service the same way as on Linux.
@interface TunveraWindowDelegate : NSObject <NSWindowDelegate, NSApplicationDelegate>
@property(weak) NSWindow* window;
@end

@implementation TunveraWindowDelegate
- (void)windowWillClose:(NSNotification*)notification {
    [NSApp stop:nil];
    // stop: takes effect after the next event; post one so the loop ends at once.
    NSEvent* wake = [NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                       location:NSZeroPoint
                                  modifierFlags:0
                                      timestamp:0
                                   windowNumber:0
                                        context:nil
                                        subtype:0
                                          data1:0
                                          data2:0];
    [NSApp postEvent:wake atStart:YES];
}

// Quit (menu, Dock, logout) closes the window instead of letting Cocoa call exit(), so the
// service shuts down as usual once run_window returns.
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
    [self.window close];
    return NSTerminateCancel;
}
@end

namespace tunvera::app {

namespace {

NSString* to_ns(const std::string& text) {
    NSString* converted = [NSString stringWithUTF8String:text.c_str()];
    return converted ? converted : @"";
}

// The application menu (Quit, Close) and the Edit menu, without which the web view's text
// fields get no copy, paste or undo shortcuts.
void install_menus() {
    NSMenu* bar = [[NSMenu alloc] init];

    NSMenuItem* app_item = [[NSMenuItem alloc] init];
    NSMenu* app_menu = [[NSMenu alloc] init];
    [app_menu addItemWithTitle:@"Close Window" action:@selector(performClose:) keyEquivalent:@"w"];
    [app_menu addItem:[NSMenuItem separatorItem]];
    [app_menu addItemWithTitle:@"Quit Tunvera" action:@selector(terminate:) keyEquivalent:@"q"];
    app_item.submenu = app_menu;
    [bar addItem:app_item];

    NSMenuItem* edit_item = [[NSMenuItem alloc] init];
    NSMenu* edit = [[NSMenu alloc] initWithTitle:@"Edit"];
    [edit addItemWithTitle:@"Undo" action:@selector(undo:) keyEquivalent:@"z"];
    [edit addItemWithTitle:@"Redo" action:@selector(redo:) keyEquivalent:@"Z"];
    [edit addItem:[NSMenuItem separatorItem]];
    [edit addItemWithTitle:@"Cut" action:@selector(cut:) keyEquivalent:@"x"];
    [edit addItemWithTitle:@"Copy" action:@selector(copy:) keyEquivalent:@"c"];
    [edit addItemWithTitle:@"Paste" action:@selector(paste:) keyEquivalent:@"v"];
    [edit addItemWithTitle:@"Select All" action:@selector(selectAll:) keyEquivalent:@"a"];
    edit_item.submenu = edit;
    [bar addItem:edit_item];

    NSApp.mainMenu = bar;
}

}  // namespace

void run_window(const WindowOptions& options, int&, char**&) {
    @autoreleasepool {
        [NSApplication sharedApplication];
        [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];

        // NSApp holds its delegate weakly; this local keeps it alive while the loop runs.
        TunveraWindowDelegate* delegate = [[TunveraWindowDelegate alloc] init];
        NSApp.delegate = delegate;
        install_menus();

        const NSRect frame = NSMakeRect(0, 0, options.width, options.height);
        NSWindow* window = [[NSWindow alloc]
            initWithContentRect:frame
                      styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable
                        backing:NSBackingStoreBuffered
                          defer:NO];
        window.releasedWhenClosed = NO;
        window.title = to_ns(options.title);
        window.contentMinSize = NSMakeSize(options.min_width, options.min_height);
        window.delegate = delegate;
        delegate.window = window;

        // The default data store is persistent, so the page's local storage survives restarts.
        WKWebViewConfiguration* configuration = [[WKWebViewConfiguration alloc] init];
        WKWebView* view = [[WKWebView alloc] initWithFrame:frame configuration:configuration];
        view.autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
        window.contentView = view;
        [view loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:to_ns(options.url)]]];

        [window center];
        [window makeKeyAndOrderFront:nil];
        [NSApp activateIgnoringOtherApps:YES];
        [NSApp run];
    }
}

// A Mac program started from a login always has the window server to show itself on.
std::optional<std::string> no_desktop_session() {
    return std::nullopt;
}

void present_window() {
    dispatch_async(dispatch_get_main_queue(), ^{
      [NSApp activateIgnoringOtherApps:YES];
      [NSApp.windows.firstObject makeKeyAndOrderFront:nil];
    });
}

void show_error_dialog(const std::string& message, int&, char**&) {
    @autoreleasepool {
        [NSApplication sharedApplication];
        [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
        [NSApp activateIgnoringOtherApps:YES];
        NSAlert* alert = [[NSAlert alloc] init];
        alert.alertStyle = NSAlertStyleCritical;
        alert.messageText = @"Tunvera cannot start";
        alert.informativeText = to_ns(message);
        [alert addButtonWithTitle:@"Close"];
        [alert runModal];
    }
}

}  // namespace tunvera::app
