#include "EmptyTitle.h"

#include <QGuiApplication>
#include <QWidget>

#if QT_CONFIG(xcb)
#include <dlfcn.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace {

// libxcb's calls, taken from the copy that Qt has loaded for its xcb plugin: the program links no X11
// library of its own, and where Qt has loaded none (no X11 in this Qt, or none on the machine) there
// is no X display to write to.
struct TXcb {
    decltype(&xcb_intern_atom) internAtom = nullptr;
    decltype(&xcb_intern_atom_reply) internAtomReply = nullptr;
    decltype(&xcb_change_property) changeProperty = nullptr;
    decltype(&xcb_flush) flush = nullptr;

    bool Loaded() const { return internAtom && internAtomReply && changeProperty && flush; }
};

const TXcb& Xcb()
{
    static const TXcb xcb = [] {
        TXcb calls;
        // RTLD_NOLOAD: only the library that is there already; the handle stays open for good.
        void* library = dlopen("libxcb.so.1", RTLD_NOW | RTLD_NOLOAD);
        if (!library)
            return calls;
        calls.internAtom = reinterpret_cast<decltype(calls.internAtom)>(dlsym(library, "xcb_intern_atom"));
        calls.internAtomReply = reinterpret_cast<decltype(calls.internAtomReply)>(dlsym(library, "xcb_intern_atom_reply"));
        calls.changeProperty = reinterpret_cast<decltype(calls.changeProperty)>(dlsym(library, "xcb_change_property"));
        calls.flush = reinterpret_cast<decltype(calls.flush)>(dlsym(library, "xcb_flush"));
        return calls;
    }();
    return xcb;
}

xcb_atom_t Atom(const TXcb& xcb, xcb_connection_t* connection, const char* name)
{
    const xcb_intern_atom_cookie_t cookie = xcb.internAtom(connection, 0, uint16_t(qstrlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb.internAtomReply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

}  // namespace

// _NET_WM_NAME is the title that window managers show; WM_NAME the one that older ones read instead.
// Both are written empty on Qt's own connection, after Qt's writes of them.
void ClearNativeTitle(QWidget& window)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !window.internalWinId())
        return;
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    const TXcb& xcb = Xcb();
    if (!connection || !xcb.Loaded())
        return;
    static xcb_connection_t* atomsOf = nullptr;
    static xcb_atom_t netWmName = XCB_ATOM_NONE;
    static xcb_atom_t utf8String = XCB_ATOM_NONE;
    if (atomsOf != connection) {
        netWmName = Atom(xcb, connection, "_NET_WM_NAME");
        utf8String = Atom(xcb, connection, "UTF8_STRING");
        atomsOf = connection;
    }
    const auto id = xcb_window_t(window.internalWinId());
    static const char nothing[] = "";
    if (netWmName != XCB_ATOM_NONE && utf8String != XCB_ATOM_NONE)
        xcb.changeProperty(connection, XCB_PROP_MODE_REPLACE, id, netWmName, utf8String, 8, 0, nothing);
    xcb.changeProperty(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nothing);
    xcb.flush(connection);
}

#else

// A Qt without X11 support runs on no X display.
void ClearNativeTitle(QWidget&) {}

#endif
