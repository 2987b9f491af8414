/*
 * Takes a snapshot of an X display's monitors, windows and applications over a connection that
 * lives for one call. shareableContent() connects, interns the atoms and lets X11Reader gather the
 * monitors, then the window ids, then the details of those ids. It then groups the windows by
 * class and asks desktopEntryName() for a readable name from the installed desktop files. The
 * atoms must be interned before the window queries that use them. Where many windows are asked
 * about, the requests go out together and the replies are collected afterwards, which saves a
 * round trip per request.
 */
#include "platform/X11ScreenContentSource.h"

#include "platform/XcbHandles.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QStringList>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace mr {

namespace {

using xcb::Connection;
using xcb::Reply;

QString connectionErrorText(int code) {
    switch (code) {
    case XCB_CONN_CLOSED_PARSE_ERR: return QStringLiteral("the display name cannot be parsed");
    case XCB_CONN_CLOSED_INVALID_SCREEN: return QStringLiteral("the display has no such screen");
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return QStringLiteral("out of memory");
    default: return QStringLiteral("the server cannot be reached");
    }
}

// The values index both kAtomNames and atoms_, so the two lists must keep the same order. A value
// added here without a name would leave a null pointer there, which internAtoms() would pass to
// strlen.
enum AtomIndex { NetClientList, NetWmName, Utf8String, WmState, NetWmPid, NetWmState, NetWmStateHidden, AtomCount };
constexpr std::array<const char*, AtomCount> kAtomNames = {
    "_NET_CLIENT_LIST", "_NET_WM_NAME", "UTF8_STRING", "WM_STATE", "_NET_WM_PID", "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
};

constexpr uint32_t kWmStateIconic = 3;
// GetProperty counts its length in 4-byte units, so this allows 256 KiB per property; a longer
// value arrives cut off at that point.
constexpr uint32_t kMaxPropertyWords = 1u << 16;

// Borrows the connection, which must outlive the reader. Check ok() first and call internAtoms()
// before clientWindows() or windows().
class X11Reader {
public:
    explicit X11Reader(xcb_connection_t* c) : c_(c) {
        // The first root in the setup; window positions and the client list are read relative to
        // it.
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    }

    bool ok() const { return screen_ != nullptr; }

    // The requests are all sent before the first reply is awaited, so the atoms cost about one
    // round trip together. The 0 lets the server create unknown names, so a missing reply means a
    // failed request and not an unused name.
    bool internAtoms() {
        std::array<xcb_intern_atom_cookie_t, AtomCount> cookies{};
        for (size_t i = 0; i < AtomCount; ++i)
            cookies[i] = xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
        bool all = true;
        for (size_t i = 0; i < AtomCount; ++i) {
            Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c_, cookies[i], nullptr));
            // The loop goes on after a failure so that the remaining replies are still collected
            // and freed.
            atoms_[i] = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
            all = all && r;
        }
        return all;
    }

    std::vector<ShareableDisplay> displays();
    std::vector<xcb_window_t> clientWindows();
    std::vector<ShareableWindow> windows(const std::vector<xcb_window_t>& ids);

private:
    // An absent property gives a reply of type None. One stored with a type other than the
    // requested one gives its real type and an empty value, so a test of the type alone shows
    // existence, not content.
    xcb_get_property_cookie_t property(xcb_window_t w, xcb_atom_t atom, xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY) {
        return xcb_get_property(c_, 0, w, atom, type, 0, kMaxPropertyWords);
    }
    static QByteArray bytes(xcb_get_property_reply_t* r) {
        if (!r || r->type == XCB_ATOM_NONE) return {};
        return QByteArray(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
    }
    // XCB packs 32-bit items as 4 bytes each, unlike Xlib's longs, so a value of 12 bytes yields 3
    // words. Other formats yield nothing.
    static std::vector<uint32_t> words(xcb_get_property_reply_t* r) {
        if (!r || r->type == XCB_ATOM_NONE || r->format != 32) return {};
        const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
        return std::vector<uint32_t>(v, v + xcb_get_property_value_length(r) / 4);
    }
    // Keeps an absent property (nullopt) apart from one that holds an empty string.
    std::optional<QString> text(xcb_get_property_reply_t* r) const {
        if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
        const QByteArray b = bytes(r);
        // STRING is Latin-1 by definition; COMPOUND_TEXT is read the same way (its ASCII part is).
        if (r->type == atoms_[Utf8String]) return QString::fromUtf8(b);
        return QString::fromLatin1(b);
    }
    QString atomName(xcb_atom_t atom) {
        Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(c_, xcb_get_atom_name(c_, atom), nullptr));
        if (!r) return {};
        return QString::fromUtf8(xcb_get_atom_name_name(r.get()), xcb_get_atom_name_name_length(r.get()));
    }
    // Lists the children bottom to top, as the server stacks them. A failed request looks the same
    // as a window without children.
    std::vector<xcb_window_t> children(xcb_window_t w) {
        Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr));
        if (!r) return {};
        const xcb_window_t* kids = xcb_query_tree_children(r.get());
        return std::vector<xcb_window_t>(kids, kids + xcb_query_tree_children_length(r.get()));
    }

    xcb_connection_t* c_;
    xcb_screen_t* screen_ = nullptr;
    std::array<xcb_atom_t, AtomCount> atoms_{};
};

// Tries RandR monitors first and treats the whole screen as one display when that gives nothing.
std::vector<ShareableDisplay> X11Reader::displays() {
    std::vector<ShareableDisplay> result;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_randr_id);
    if (ext && ext->present) {
        Reply<xcb_randr_query_version_reply_t> version(
            xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
        // GetMonitors came with RandR 1.5: a server answering 1.4 is left to the whole-screen case
        // below, while 1.5 and 2.0 pass.
        if (version && (version->major_version > 1 || version->minor_version >= 5)) {
            Reply<xcb_randr_get_monitors_reply_t> monitors(
                xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, screen_->root, 1), nullptr));
            if (monitors) {
                for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
                     xcb_randr_monitor_info_next(&it)) {
                    const xcb_randr_monitor_info_t* m = it.data;
                    ShareableDisplay d;
                    // A monitor spanning several outputs is known by its first one; a monitor
                    // without outputs has just its name atom to serve as the id.
                    d.displayID = m->nOutput > 0 ? xcb_randr_monitor_info_outputs(m)[0] : m->name;
                    d.name = atomName(m->name);
                    d.width = m->width;
                    d.height = m->height;
                    d.frame = QRect(m->x, m->y, m->width, m->height);
                    d.isPrimary = m->primary != 0;
                    result.push_back(std::move(d));
                }
            }
        }
    }
    // Reached without RandR, with an older version, after a failed request or with no active
    // monitors, so the result has at least one display.
    if (result.empty()) {
        ShareableDisplay d;
        d.displayID = screen_->root;
        d.width = screen_->width_in_pixels;
        d.height = screen_->height_in_pixels;
        d.frame = QRect(0, 0, screen_->width_in_pixels, screen_->height_in_pixels);
        d.isPrimary = true;
        result.push_back(std::move(d));
    }
    // "The first display" is the main one everywhere else.
    std::stable_partition(result.begin(), result.end(), [](const ShareableDisplay& d) { return d.isPrimary; });
    return result;
}

// Returns candidate ids; some may be gone by the time windows() asks for their details.
std::vector<xcb_window_t> X11Reader::clientWindows() {
    Reply<xcb_get_property_reply_t> list(
        xcb_get_property_reply(c_, property(screen_->root, atoms_[NetClientList], XCB_ATOM_WINDOW), nullptr));
    // A list that exists but is empty is taken at its word and gives no windows; the search below
    // is for a missing property.
    if (list && list->type != XCB_ATOM_NONE) {
        std::vector<uint32_t> ids = words(list.get());
        return std::vector<xcb_window_t>(ids.begin(), ids.end());
    }

    // No window manager list: top-level windows with WM_STATE, topmost first.
    std::vector<xcb_window_t> top = children(screen_->root);
    // The server lists children bottom to top, and the result should start with the topmost.
    std::reverse(top.begin(), top.end());
    std::vector<xcb_get_property_cookie_t> states;
    std::vector<xcb_get_window_attributes_cookie_t> attrs;
    for (xcb_window_t w : top) {
        states.push_back(property(w, atoms_[WmState], atoms_[WmState]));
        attrs.push_back(xcb_get_window_attributes(c_, w));
    }
    std::vector<xcb_window_t> result;
    // A possible frame gets an empty slot so that its client keeps the frame's place in the
    // stacking. For a client A, a frame F and a client B, result is first [A, none, B] with slot 1
    // noted for F, and F's client is filled in later.
    std::vector<std::pair<size_t, xcb_query_tree_cookie_t>> frames;  // position in result, tree request
    for (size_t i = 0; i < top.size(); ++i) {
        Reply<xcb_get_property_reply_t> state(xcb_get_property_reply(c_, states[i], nullptr));
        Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c_, attrs[i], nullptr));
        // Window managers put WM_STATE on the windows they manage. Without it, override-redirect
        // windows such as menus are dropped, and the rest are examined as frames.
        if (state && state->type != XCB_ATOM_NONE) {
            result.push_back(top[i]);
        } else if (a && !a->override_redirect) {
            // Possibly a frame of a reparenting window manager: its client is one level down.
            frames.emplace_back(result.size(), xcb_query_tree(c_, top[i]));
            result.push_back(XCB_WINDOW_NONE);
        }
    }
    for (auto& [slot, cookie] : frames) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, cookie, nullptr));
        // The slot stays empty and is erased at the end.
        if (!tree) continue;
        const xcb_window_t* kids = xcb_query_tree_children(tree.get());
        const int n = xcb_query_tree_children_length(tree.get());
        std::vector<xcb_get_property_cookie_t> kidStates;
        for (int k = 0; k < n; ++k) kidStates.push_back(property(kids[k], atoms_[WmState], atoms_[WmState]));
        for (int k = 0; k < n; ++k) {
            Reply<xcb_get_property_reply_t> s(xcb_get_property_reply(c_, kidStates[k], nullptr));
            // The first child with WM_STATE wins, but the loop runs on to collect the replies
            // still due.
            if (s && s->type != XCB_ATOM_NONE && result[slot] == XCB_WINDOW_NONE) result[slot] = kids[k];
        }
    }
    // Removes the slots of frames in which no client was found, which would otherwise be queried
    // as window 0.
    std::erase(result, XCB_WINDOW_NONE);
    return result;
}

// Sends nine requests per window for the whole list before reading a reply. The result keeps the
// order of ids but may be shorter.
std::vector<ShareableWindow> X11Reader::windows(const std::vector<xcb_window_t>& ids) {
    // The outstanding requests of one window. The initialiser below fills the fields by position,
    // so the two must keep the same order.
    struct Pending {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t origin;
        xcb_get_property_cookie_t netName, name, wmClass, pid, netState, wmState;
    };
    std::vector<Pending> pending;
    pending.reserve(ids.size());
    for (xcb_window_t w : ids) {
        pending.push_back(Pending{
            xcb_get_window_attributes(c_, w),
            xcb_get_geometry(c_, w),
            xcb_translate_coordinates(c_, w, screen_->root, 0, 0),
            property(w, atoms_[NetWmName], atoms_[Utf8String]),
            property(w, XCB_ATOM_WM_NAME),
            property(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING),
            property(w, atoms_[NetWmPid], XCB_ATOM_CARDINAL),
            property(w, atoms_[NetWmState], XCB_ATOM_ATOM),
            property(w, atoms_[WmState], atoms_[WmState]),
        });
    }

    std::vector<ShareableWindow> result;
    for (size_t i = 0; i < ids.size(); ++i) {
        const Pending& p = pending[i];
        // The nine replies are claimed before the check that may skip the window; otherwise they
        // would pile up in the connection.
        Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c_, p.attributes, nullptr));
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c_, p.geometry, nullptr));
        Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(c_, p.origin, nullptr));
        Reply<xcb_get_property_reply_t> netName(xcb_get_property_reply(c_, p.netName, nullptr));
        Reply<xcb_get_property_reply_t> name(xcb_get_property_reply(c_, p.name, nullptr));
        Reply<xcb_get_property_reply_t> wmClass(xcb_get_property_reply(c_, p.wmClass, nullptr));
        Reply<xcb_get_property_reply_t> pid(xcb_get_property_reply(c_, p.pid, nullptr));
        Reply<xcb_get_property_reply_t> netState(xcb_get_property_reply(c_, p.netState, nullptr));
        Reply<xcb_get_property_reply_t> wmState(xcb_get_property_reply(c_, p.wmState, nullptr));
        // A window that went away between listing and reading is simply not offered.
        if (!attributes || !geometry || !origin) continue;

        ShareableWindow w;
        w.windowID = ids[i];
        // The geometry's own position is relative to the parent, which may be a window manager's
        // frame, so the position comes from translating the window's corner to root coordinates.
        w.frame = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);

        w.title = text(netName.get());
        // WM_NAME replaces a missing or empty _NET_WM_NAME. If WM_NAME is absent too, an empty
        // title stays empty and a missing one stays absent.
        if (!w.title || w.title->isEmpty()) {
            if (std::optional<QString> plain = text(name.get())) w.title = plain;
        }

        const std::vector<uint32_t> states = words(netState.get());
        const bool hidden = std::find(states.begin(), states.end(), atoms_[NetWmStateHidden]) != states.end();
        const std::vector<uint32_t> icccm = words(wmState.get());
        const bool iconic = !icccm.empty() && icccm[0] == kWmStateIconic;
        // Being mapped is not enough: a window manager may keep a minimised window mapped and mark
        // it just through one of the two state properties.
        w.isOnScreen = attributes->map_state == XCB_MAP_STATE_VIEWABLE && !hidden && !iconic;

        // WM_CLASS is "instance\0class\0"; the class names the application.
        const QList<QByteArray> parts = bytes(wmClass.get()).split('\0');
        // "editor\0Editor\0" splits into "editor", "Editor" and an empty part, so index 1 is the
        // class. If the class is missing or empty, the instance is used instead.
        QString cls = parts.size() > 1 ? QString::fromLatin1(parts[1]) : QString();
        if (cls.isEmpty() && !parts.isEmpty()) cls = QString::fromLatin1(parts[0]);
        // The class fills both fields for now; shareableContent() later replaces the name.
        if (!cls.isEmpty()) w.owningApplication = ShareableApplication{cls, cls};

        const std::vector<uint32_t> pidWords = words(pid.get());
        if (!pidWords.empty()) w.processID = pidWords[0];

        result.push_back(std::move(w));
    }
    return result;
}

// Resolves the backslash escapes of desktop files from left to right, so two backslashes and an
// "s" give a backslash and an "s", not a space. An unknown escape loses its backslash, and a lone
// one at the end is kept.
QString unescapeDesktopValue(const QString& v) {
    QString out;
    out.reserve(v.size());
    for (qsizetype i = 0; i < v.size(); ++i) {
        if (v[i] == u'\\' && i + 1 < v.size()) {
            const QChar n = v[++i];
            if (n == u's') out += u' ';
            else if (n == u'n') out += u'\n';
            else if (n == u't') out += u'\t';
            else if (n == u'r') out += u'\r';
            else out += n;
        } else {
            out += v[i];
        }
    }
    return out;
}

// Finds the unlocalised Name of the main group; a key such as "Name[de]" does not compare equal
// and is passed over.
std::optional<QString> readDesktopEntryName(const QString& path) {
    constexpr qint64 kMaxDesktopFile = 256 * 1024;
    QFile file(path);
    // The size is checked before readAll(), so an oversized file is not loaded into memory.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxDesktopFile) return std::nullopt;
    bool inEntry = false;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(u'[')) {
            // Another group header switches this off again, which keeps the Name of a desktop
            // action from being taken for the application's.
            inEntry = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        if (!inEntry) continue;
        const qsizetype eq = line.indexOf(u'=');
        // Skips lines without "=" and lines with an empty key.
        if (eq <= 0 || line.left(eq).trimmed() != QStringLiteral("Name")) continue;
        const QString value = unescapeDesktopValue(line.mid(eq + 1).trimmed());
        if (!value.isEmpty()) return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<QString> desktopEntryName(const QString& wmClass) {
    // The class comes from another client: it only ever names a file, never a path.
    if (wmClass.isEmpty() || wmClass.contains(u'/') || wmClass.startsWith(u'.')) return std::nullopt;
    // The user's folder comes first, so a user's own entry wins over the system's.
    QStringList dirs;
    const QString home = qEnvironmentVariable("XDG_DATA_HOME");
    dirs << (home.isEmpty() ? QDir::homePath() + QStringLiteral("/.local/share") : home);
    const QString system = qEnvironmentVariable("XDG_DATA_DIRS");
    dirs << (system.isEmpty() ? QStringLiteral("/usr/local/share:/usr/share") : system).split(u':', Qt::SkipEmptyParts);
    QStringList files{wmClass + QStringLiteral(".desktop")};
    if (wmClass.toLower() != wmClass) files << wmClass.toLower() + QStringLiteral(".desktop");
    // The folder outranks the spelling: for the class "Editor", editor.desktop in the user's
    // folder is chosen before Editor.desktop in a system folder.
    for (const QString& dir : dirs) {
        for (const QString& file : files) {
            if (std::optional<QString> name = readDesktopEntryName(dir + QStringLiteral("/applications/") + file))
                return name;
        }
    }
    return std::nullopt;
}

X11ScreenContentSource::X11ScreenContentSource(QString displayName) : displayName_(std::move(displayName)) {}

ShareableContentResult X11ScreenContentSource::shareableContent() {
    const QByteArray display = displayName_.toLocal8Bit();
    // An empty name makes xcb_connect() use DISPLAY, so an unset variable is caught here to give a
    // clearer message.
    if (display.isEmpty() && qEnvironmentVariableIsEmpty("DISPLAY"))
        return std::unexpected(ScreenContentError{ScreenContentError::Code::noConnection, QStringLiteral("DISPLAY is not set")});
    Connection c(xcb_connect(display.isEmpty() ? nullptr : display.constData(), nullptr));
    // xcb_connect() reports failure through the connection's error state, not through a null
    // pointer.
    if (const int err = xcb_connection_has_error(c.get()))
        return std::unexpected(ScreenContentError{ScreenContentError::Code::noConnection, connectionErrorText(err)});

    X11Reader reader(c.get());
    if (!reader.ok() || !reader.internAtoms())
        return std::unexpected(ScreenContentError{ScreenContentError::Code::requestFailed, {}});

    ShareableContent content;
    content.displays = reader.displays();
    content.windows = reader.windows(reader.clientWindows());

    // Looking up a name reads files, so it is done once per class. Windows of classes A, B and A
    // cause two lookups and list the applications A and B, in order of first appearance.
    QHash<QString, QString> names;
    for (ShareableWindow& w : content.windows) {
        if (!w.owningApplication) continue;
        const QString cls = w.owningApplication->bundleIdentifier;
        auto it = names.find(cls);
        if (it == names.end()) {
            it = names.insert(cls, desktopEntryName(cls).value_or(cls));
            content.applications.push_back(ShareableApplication{cls, *it});
        }
        w.owningApplication->applicationName = *it;
    }

    // A connection that broke mid-way answers every request with nothing: that is no content.
    if (xcb_connection_has_error(c.get()))
        return std::unexpected(ScreenContentError{ScreenContentError::Code::requestFailed, QStringLiteral("the connection was closed")});
    return content;
}

}  // namespace mr
