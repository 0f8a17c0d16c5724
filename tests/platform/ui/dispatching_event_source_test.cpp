#include "platform/ui/dispatching_event_source.h"

#include "platform/testing/test_support.h"

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

// GLib's calls for an idle source of the test's own, from the copy the toolkit loaded.
struct GlibIdleCalls {
  using Callback = int (*)(void*);
  void* (*idleSourceNew)() = nullptr;
  void (*setCallback)(void*, Callback, void*, void (*)(void*)) = nullptr;
  void (*setCanRecurse)(void*, int) = nullptr;
  unsigned (*attach)(void*, void*) = nullptr;
  void (*destroy)(void*) = nullptr;
  void (*unref)(void*) = nullptr;

  static GlibIdleCalls loaded() {
    GlibIdleCalls glib;
    void* library = ::dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return glib;
    glib.idleSourceNew = reinterpret_cast<void* (*)()>(::dlsym(library, "g_idle_source_new"));
    glib.setCallback = reinterpret_cast<void (*)(void*, Callback, void*, void (*)(void*))>(::dlsym(library, "g_source_set_callback"));
    glib.setCanRecurse = reinterpret_cast<void (*)(void*, int)>(::dlsym(library, "g_source_set_can_recurse"));
    glib.attach = reinterpret_cast<unsigned (*)(void*, void*)>(::dlsym(library, "g_source_attach"));
    glib.destroy = reinterpret_cast<void (*)(void*)>(::dlsym(library, "g_source_destroy"));
    glib.unref = reinterpret_cast<void (*)(void*)>(::dlsym(library, "g_source_unref"));
    ::dlclose(library);
    return glib;
  }
  bool complete() const { return idleSourceNew && setCallback && setCanRecurse && attach && destroy && unref; }
};

// An always-ready source that may be dispatched again from inside its own callback, as the
// toolkit's display source is. Its first call runs a local loop of twenty turns; with `remove` it
// takes itself out of the loop first.
struct RecursiveSource {
  const GlibIdleCalls& glib;
  bool remove;
  int calls = 0;
  // Calls made while the first call's local loop ran.
  int nestedCalls = 0;
  bool inLocalLoop = false;
  bool removed = false;
  void* source = nullptr;

  static int dispatch(void* data) {
    auto* self = static_cast<RecursiveSource*>(data);
    ++self->calls;
    if (self->inLocalLoop) ++self->nestedCalls;
    if (self->calls > 1) return 1;
    if (self->remove) self->removed = platform::removeDispatchingEventSource();
    QEventLoop loop;
    int turns = 0;
    QTimer turn;
    QObject::connect(&turn, &QTimer::timeout, &loop, [&] {
      if (++turns == 20) loop.quit();
    });
    // (A turn a millisecond long: an idle source runs only when nothing busier is ready.)
    turn.start(1);
    self->inLocalLoop = true;
    loop.exec();
    self->inLocalLoop = false;
    return 1;  // keep the source
  }
  void attach() {
    source = glib.idleSourceNew();
    glib.setCallback(source, &RecursiveSource::dispatch, this, nullptr);
    glib.setCanRecurse(source, 1);
    glib.attach(source, nullptr);
  }
  ~RecursiveSource() {
    if (source == nullptr) return;
    glib.destroy(source);
    glib.unref(source);
  }
};

// The toolkit's loop is GLib's: a local loop inside a source that may recurse dispatches that
// source again at every turn, unless the source took itself out first; outside any dispatch
// there is nothing to remove.
TEST(DispatchingEventSourceTest, ASourceThatRemovesItselfIsNotDispatchedAgainFromALocalLoop) {
  const QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  if (dispatcher == nullptr || !dispatcher->inherits("QEventDispatcherGlib")) GTEST_SKIP() << "not GLib's event loop";
  const GlibIdleCalls glib = GlibIdleCalls::loaded();
  ASSERT_TRUE(glib.complete());
  EXPECT_FALSE(platform::removeDispatchingEventSource());

  RecursiveSource kept{glib, false};
  kept.attach();
  ASSERT_TRUE(testing_support::waitUntil([&] { return kept.calls > 1; }));
  // Dispatched again from inside its own local loop (how often depends on the turns in which
  // no busier source was ready).
  EXPECT_GE(kept.nestedCalls, 1);
  glib.destroy(kept.source);

  RecursiveSource removed{glib, true};
  removed.attach();
  ASSERT_TRUE(testing_support::waitUntil([&] { return removed.calls > 0; }));
  // Twenty more turns of the outer loop: the source is gone from it too.
  int turns = 0;
  QTimer turn;
  QObject::connect(&turn, &QTimer::timeout, [&] { ++turns; });
  turn.start(0);
  ASSERT_TRUE(testing_support::waitUntil([&] { return turns >= 20; }));
  EXPECT_TRUE(removed.removed);
  EXPECT_EQ(removed.calls, 1);
  EXPECT_EQ(removed.nestedCalls, 0);
}

}  // namespace
