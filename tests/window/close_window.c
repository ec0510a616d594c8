/* Asks the X window titled argv[1] to close, the way a window manager's close button
 * does (WM_DELETE_WINDOW), prints its size hints, takes the input focus away from it
 * (unfocus) or tells whether it has the focus (focused: exit 3 when it has not).
 * Exit 1 when no such window exists. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <string.h>

/* Climbs from w through its parents until it meets top or reaches the root, because the focus may
   sit on a descendant of the titled window. None (0) and PointerRoot are focus values that name no
   window, so they end the loop before any query is made on them. */
static int is_inside(Display* d, Window w, Window top) {
    while (w && w != PointerRoot) {
        if (w == top)
            return 1;
        Window root, parent, *children = NULL;
        unsigned int n = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &n))
            return 0;
        /* Only the parent is wanted, but the query allocates the child list too. */
        if (children)
            XFree(children);
        if (w == root)
            return 0;
        w = parent;
    }
    return 0;
}

/* Searches depth first, testing a window before its children, so the first exact title match wins.
   A window that cannot be queried counts as having no match below it. */
static Window find(Display* d, Window w, const char* title) {
    char* name = NULL;
    if (XFetchName(d, w, &name) && name) {
        int same = strcmp(name, title) == 0;
        XFree(name);
        if (same)
            return w;
    }
    Window root, parent, *children = NULL;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n))
        return 0;
    Window found = 0;
    for (unsigned int i = 0; i < n && !found; ++i)
        found = find(d, children[i], title);
    if (children)
        XFree(children);
    return found;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: close_window TITLE hints|close|unfocus|focused\n");
        return 2;
    }
    Display* d = XOpenDisplay(NULL);
    if (!d)
        return 2;
    Window w = find(d, DefaultRootWindow(d), argv[1]);
    if (!w)
        return 1;
    if (strcmp(argv[2], "hints") == 0) {
        XSizeHints hints;
        long supplied = 0;
        XWindowAttributes attrs;
        XGetWindowAttributes(d, w, &attrs);
        /* Success only means the property exists; the PMinSize flag tells whether the minimum
           fields were set, so the min line may be absent while the size line is still printed. */
        if (XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize))
            printf("min %d %d\n", hints.min_width, hints.min_height);
        printf("size %d %d\n", attrs.width, attrs.height);
        return 0;
    }
    if (strcmp(argv[2], "unfocus") == 0) {
        XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
        /* Closing the display also sends the queued focus request. */
        XCloseDisplay(d);
        return 0;
    }
    if (strcmp(argv[2], "focused") == 0) {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        int inside = is_inside(d, focus, w);
        XCloseDisplay(d);
        return inside ? 0 : 3;
    }
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    /* An empty event mask delivers the event to the client that created the window, whatever
       events it selected. */
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
    return 0;
}
