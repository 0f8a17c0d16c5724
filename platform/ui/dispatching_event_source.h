#pragma once

// The event source whose callback runs now, as the GLib main loop under the toolkit dispatches
// it (the toolkit's loop here is GLib's; the xcb platform's display connection is one source,
// the timers, socket notifiers and posted events others).
//
//   // inside a callback the display connection's source made, before a local event loop:
//   platform::removeDispatchingEventSource();
//
// - The toolkit lets its sources be dispatched again from a local loop run inside their own
//   callback. A callback that must run a local loop without its own source (the display's loss,
//   which the toolkit would see again there and end the process at once) takes that source out
//   of the loop for good: for the last moments before the toolkit ends the process.
// - GLib is not linked: it is found among the libraries already loaded (the toolkit's), so a
//   toolkit built without it makes this return false.

namespace platform {

// Destroys the GLib source being dispatched on this thread now; false when GLib is not loaded
// or no source is being dispatched.
bool removeDispatchingEventSource();

}  // namespace platform
