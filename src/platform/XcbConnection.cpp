/*
 * Opens and owns one XCB connection, picks the screen the display name selects, and records which
 * capture extensions the server supports along with their event bases. After open, callers use the
 * flags and helpers here to choose capture paths. Atom and pixel-format lookups are synchronous
 * round trips on the same connection.
 */
#include "platform/XcbConnection.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>

namespace orv::platform {

std::unique_ptr<XcbConnection> XcbConnection::open(const std::string& displayName) {
    int screenNumber = 0;
    // An empty name passes null, which makes XCB use the DISPLAY environment variable;
    // screenNumber receives the screen part of the name.
    xcb_connection_t* c = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return nullptr;
    }
    // The connection is owned by the result from here on, so the early return below still
    // disconnects through the destructor.
    std::unique_ptr<XcbConnection> conn(new XcbConnection());
    conn->connection_ = c;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps the roots iterator to the requested screen; if the server lists fewer screens, rem
    // reaches zero and open fails.
    for (int i = 0; it.rem && i < screenNumber; ++i) xcb_screen_next(&it);
    if (!it.rem) return nullptr;
    conn->screen_ = it.data;
    conn->queryExtensions();
    return conn;
}

XcbConnection::~XcbConnection() {
    if (connection_) xcb_disconnect(connection_);
}

int XcbConnection::fileDescriptor() const { return xcb_get_file_descriptor(connection_); }

bool XcbConnection::hasError() const { return xcb_connection_has_error(connection_) != 0; }

void XcbConnection::queryExtensions() {
    xcb_connection_t* c = connection_;
    // Ask all extensions at once, then collect the answers.
    xcb_prefetch_extension_data(c, &xcb_shm_id);
    xcb_prefetch_extension_data(c, &xcb_randr_id);
    xcb_prefetch_extension_data(c, &xcb_xfixes_id);
    xcb_prefetch_extension_data(c, &xcb_composite_id);
    xcb_prefetch_extension_data(c, &xcb_damage_id);

    // Reads the cached QueryExtension reply; a missing reply counts as absent.
    auto present = [c](xcb_extension_t* ext) {
        const xcb_query_extension_reply_t* r = xcb_get_extension_data(c, ext);
        return r && r->present;
    };

    if (present(&xcb_shm_id)) {
        auto* r = xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr);
        hasShm_ = r != nullptr;
        free(r);
    }
    if (present(&xcb_randr_id)) {
        auto* r = xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr);
        // Monitors need RandR 1.5: the server answers its own version, so 1.4 or 2.0 are judged by
        // major then minor.
        hasMonitors_ = r && (r->major_version > 1 || (r->major_version == 1 && r->minor_version >= 5));
        free(r);
    }
    if (present(&xcb_xfixes_id)) {
        auto* r = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr);
        // XFixes counts as usable from major version 1 upward.
        hasXfixes_ = r && r->major_version >= 1;
        free(r);
        // The extension's first event number is kept so cursor events can be recognised by
        // subtracting this base.
        xfixesEventBase_ = xcb_get_extension_data(c, &xcb_xfixes_id)->first_event;
    }
    if (present(&xcb_composite_id)) {
        auto* r = xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr);
        // Named window pixmaps came with Composite 0.2, so 0.1 is rejected while 0.2, 0.4 or 1.x
        // pass.
        hasComposite_ = r && (r->major_version > 0 || r->minor_version >= 2);
        free(r);
    }
    if (present(&xcb_damage_id)) {
        auto* r = xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr);
        hasDamage_ = r != nullptr;
        free(r);
        // Damage notifications arrive at this base plus the event offset.
        damageEventBase_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
    }
}

// Scans the pixmap formats from the connection setup, which needs no request; the first format
// whose depth matches supplies its bits per pixel.
int XcbConnection::bitsPerPixelForDepth(uint8_t depth) const {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
        if (it.data->depth == depth) return it.data->bits_per_pixel;
    }
    return 0;
}

xcb_atom_t XcbConnection::atom(const char* name) const {
    // Blocks for the reply; only_if_exists is 0, so the server creates the atom when it does not
    // exist yet. No reply gives XCB_ATOM_NONE.
    auto* r = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, uint16_t(strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(r);
    return a;
}

std::string XcbConnection::atomName(xcb_atom_t a) const {
    auto* r = xcb_get_atom_name_reply(connection_, xcb_get_atom_name(connection_, a), nullptr);
    if (!r) return {};
    // The name in the reply is not NUL-terminated, so its length is passed explicitly.
    std::string name(xcb_get_atom_name_name(r), size_t(xcb_get_atom_name_name_length(r)));
    free(r);
    return name;
}

}  // namespace orv::platform
