/* Exits 0 when the X selection named by argv[1] has an owner on $DISPLAY, 1 when not, 2 on error. */
#include <X11/Xlib.h>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    Display* dpy = XOpenDisplay(NULL);
    if (!dpy)
        return 2;
    Atom atom = XInternAtom(dpy, argv[1], False);
    Window owner = XGetSelectionOwner(dpy, atom);
    XCloseDisplay(dpy);
    return owner != None ? 0 : 1;
}
