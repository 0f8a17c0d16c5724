#pragma once

// Asks a window of an X server to close, as a window manager's close button does.

#include <QByteArray>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace testing_support {

// Asks the window `window` of the X server `display` to close (WM_DELETE_WINDOW). Returns once
// the server has passed the request on: a server that sees a client hang up drops what that
// client sent and it has not read yet, so the request is followed by a round trip before the
// connection goes.
inline bool requestClose(const QByteArray& display, xcb_window_t window) {
  xcb_connection_t* connection = xcb_connect(display.constData(), nullptr);
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return false;
  }
  const auto atom = [&](const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : XCB_ATOM_NONE;
    free(reply);
    return value;
  };
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = atom("WM_PROTOCOLS");
  event.data.data32[0] = atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  xcb_get_input_focus_reply_t* passedOn = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
  const bool ok = passedOn != nullptr;
  free(passedOn);
  xcb_disconnect(connection);
  return ok;
}

}  // namespace testing_support
