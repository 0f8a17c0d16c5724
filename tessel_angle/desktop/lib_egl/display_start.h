#pragma once

// Starting the default EGL display loads and starts the system's graphics driver: for a
// software one 100-350 ms, and while the driver's libraries load they hold the C library's
// loader lock, so a thread the UI loop starts meanwhile (the toolkit starts painting threads of
// its own) waits for them, 60-90 ms measured. The driver's first frame in a process then readies
// its shader compiler, another 35-50 ms of the first view's first frame. Nothing terminates a
// display once started, and the compiler stays ready: both are done once per process. The
// application therefore has them done as it starts, before its window shows, on a pool thread;
// every 3D view then finds the display started.

#include "platform/gpu/method_channel.h"

#include <QCoro/QCoroTask>

#include <memory>

namespace tessel_angle {

// Makes the host's display settings, as a GPU context's set-up does (through `channel`; the
// process's bridge by default), then, on a pool thread, opens EGL, starts the default display
// and draws a 16 x 16 frame on a context of its own, destroyed afterwards. Completes once that
// is done; throws when a step fails (a 3D view then starts the display itself and reports).
QCoro::Task<void> startDefaultDisplay(std::shared_ptr<platform::MethodChannel> channel = {});

}  // namespace tessel_angle
