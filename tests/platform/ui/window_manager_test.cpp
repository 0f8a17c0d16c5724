/*
 * Checks the window manager against a real widget: size limits, title, frame, closing, destruction
 * and listener calls. The fixture makes a widget, builds the manager on it and registers a
 * recording listener; tests then act through the manager or send the widget a close event, and
 * compare the widget's state with what the listener recorded.
 */
#include "platform/testing/test_support.h"
#include "platform/ui/window_manager.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using platform::WindowEvent;
using platform::WindowManager;

// Records what the window manager tells it.
struct RecordingListener : platform::WindowListener {
  int closeRequests = 0;
  QStringList events;
  void onWindowClose() override { ++closeRequests; }
  void onWindowEvent(WindowEvent event) override { events << platform::name(event); }
};

class WindowManagerTest : public ::testing::Test {
 protected:
  // Declared before the manager, since members are built in declaration order. The guarded pointer
  // turns null once the widget is deleted after destroy(), so TearDown then deletes null, which
  // does nothing.
  QPointer<QWidget> window = new QWidget();
  WindowManager windows{window};
  RecordingListener listener;

  void SetUp() override { windows.addListener(&listener); }
  void TearDown() override { delete window.data(); }

  // Sends the close request the desktop sends for the title bar's button.
  bool requestClose() {
    QCloseEvent event;
    // sendEvent delivers at once, so the accepted flag is settled when it is read.
    QApplication::sendEvent(window, &event);
    return event.isAccepted();
  }
};

TEST_F(WindowManagerTest, SizesTitleAndCentring) {
  windows.ensureInitialized();
  windows.setMinimumSize(QSize(1024, 700));
  windows.setSize(QSize(1200, 800));
  EXPECT_EQ(windows.size(), QSize(1200, 800));
  // It cannot be made smaller than the minimum.
  windows.setSize(QSize(800, 600));
  EXPECT_EQ(windows.size(), QSize(1024, 700));
  // The limit holds for the widget itself, not only for sizes set through the manager.
  window->resize(640, 480);
  EXPECT_EQ(window->size(), QSize(1024, 700));

  windows.setSize(QSize(1200, 800));
  windows.center();
  const QRect available = window->screen()->availableGeometry();
  EXPECT_EQ(window->geometry().center(), available.center()) << "window " << window->geometry().x();

  windows.setTitle(QString());
  EXPECT_EQ(windows.title(), QString());
  windows.setTitle(QStringLiteral("控制台"));
  EXPECT_EQ(window->windowTitle(), QStringLiteral("控制台"));

  windows.setTitleBarStyle(platform::TitleBarStyle::normal, true);
  EXPECT_FALSE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
  windows.setTitleBarStyle(platform::TitleBarStyle::hidden, true);
  EXPECT_TRUE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
}

TEST_F(WindowManagerTest, InterceptedCloseOnlyTellsTheListeners) {
  windows.show();
  windows.setPreventClose(true);
  EXPECT_FALSE(requestClose());
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(listener.closeRequests, 1);
  EXPECT_EQ(listener.events.count(QStringLiteral("close")), 1);

  // Without interception the window closes; listeners hear the event but no request.
  windows.setPreventClose(false);
  EXPECT_TRUE(requestClose());
  EXPECT_EQ(listener.closeRequests, 1);
  // The count is cumulative: one event from the intercepted close and one from this.
  EXPECT_EQ(listener.events.count(QStringLiteral("close")), 2);
}

TEST_F(WindowManagerTest, DestroyEndsTheWindowWhateverTheInterception) {
  windows.show();
  windows.setPreventClose(true);
  windows.destroy();
  EXPECT_TRUE(windows.isDestroyed());
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(listener.closeRequests, 0);
  // The widget outlives destroy(), as the check of its visibility needs, and goes once the event
  // loop turns.
  EXPECT_TRUE(testing_support::waitUntil([&] { return window.isNull(); }));
  EXPECT_THROW(windows.ensureInitialized(), std::logic_error);
  EXPECT_THROW(windows.setSize(QSize(10, 10)), std::logic_error);
  windows.destroy();  // nothing left to do
}

TEST_F(WindowManagerTest, WithoutAWindowEveryChangeFails) {
  WindowManager empty;
  EXPECT_THROW(empty.ensureInitialized(), std::logic_error);
  EXPECT_THROW(empty.setMinimumSize(QSize(1, 1)), std::logic_error);
  EXPECT_THROW(empty.setTitle(QStringLiteral("x")), std::logic_error);
  // Unlike the changes above, closing and destroying without a window are quiet.
  empty.close();
  empty.destroy();
}

TEST_F(WindowManagerTest, ListenerRemovedWhileBeingToldHearsNoMore) {
  // Both callbacks count, so a total of 1 needs onWindowClose to come first and the removal to
  // hold for the event of that same close.
  struct SelfRemoving : platform::WindowListener {
    WindowManager* manager = nullptr;
    int calls = 0;
    void onWindowClose() override {
      ++calls;
      manager->removeListener(this);
    }
    void onWindowEvent(WindowEvent event) override {
      if (event == WindowEvent::close) ++calls;
    }
  } once;
  once.manager = &windows;
  windows.addListener(&once);
  windows.addListener(&once);  // kept once
  windows.setPreventClose(true);
  windows.show();
  requestClose();
  requestClose();
  EXPECT_EQ(once.calls, 1);
  // The removal leaves the fixture's listener hearing both requests.
  EXPECT_EQ(listener.closeRequests, 2);
}

}  // namespace
