// The shell at rest paints (next to) nothing: on every tab, under the status bar's dialogs and
// under the tour, with motion on and a still arm streaming its state, the window settles soon
// after the last input. What a widget keeps animating repaints its own small rectangle only (a
// status dot's halo); anything that keeps painting a large area (a picture breathing under the
// dimming layer, a bar restacked at every state frame) fails the stop where it happens and is
// named with the widgets it painted.

#include "core/screens/discovery/discovery_screen.h"
#include "core/widgets/shell/control_app_tabs.h"
#include "platform/testing/test_support.h"
#include "tests/station/shell_sim_fixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPaintEvent>

#include <algorithm>
#include <map>
#include <vector>

namespace shell_test {
namespace {

using testing_support::runTask;
using testing_support::waitUntil;

// The area that paint events cover in this process's windows (the sum of each event's
// rectangles: a widget painted over another counts once for each), by widget.
class PaintMeter : public QObject {
 public:
  PaintMeter() { qApp->installEventFilter(this); }
  ~PaintMeter() override { qApp->removeEventFilter(this); }

  void restart() {
    byWidget_.clear();
    total_ = 0;
  }
  qint64 total() const { return total_; }
  // The widgets that painted most, largest first.
  QString largest() const {
    std::vector<std::pair<qint64, QString>> sorted;
    for (const auto& [name, area] : byWidget_) sorted.emplace_back(area, name);
    std::sort(sorted.rbegin(), sorted.rend());
    QStringList out;
    for (std::size_t i = 0; i < std::min<std::size_t>(sorted.size(), 6); ++i) {
      out << QStringLiteral("%1 (%2 px)").arg(sorted[i].second).arg(sorted[i].first);
    }
    return out.join(QStringLiteral(", "));
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && watched->isWidgetType()) {
      qint64 area = 0;
      for (const QRect& r : static_cast<QPaintEvent*>(event)->region()) area += qint64(r.width()) * r.height();
      total_ += area;
      byWidget_[describe(static_cast<QWidget*>(watched))] += area;
    }
    return false;
  }

 private:
  // The widget's key, or its class inside the nearest keyed ancestor.
  static QString describe(const QWidget* widget) {
    if (!widget->objectName().isEmpty()) return widget->objectName();
    for (const QWidget* up = widget->parentWidget(); up != nullptr; up = up->parentWidget()) {
      if (!up->objectName().isEmpty()) {
        return QString::fromLatin1(widget->metaObject()->className()) + QStringLiteral(" in ") + up->objectName();
      }
    }
    return QString::fromLatin1(widget->metaObject()->className());
  }

  std::map<QString, qint64> byWidget_;
  qint64 total_ = 0;
};

class ShellIdleTest : public ShellSimTest {
 protected:
  // Waits for a second in which the window paints less than its own area (a window at rest
  // paints a status dot's halo and a changed figure or two; a picture breathing at every frame
  // paints dozens of times its area); fails naming the stop and what painted when no such
  // second comes within the bound.
  void expectSettles(const QString& stop) {
    const qint64 limit = qint64(shell->width()) * shell->height();
    QElapsedTimer bound;
    bound.start();
    QString painters;
    qint64 painted = 0;
    while (bound.elapsed() < 12000) {
      meter.restart();
      testing_support::spinFor(std::chrono::seconds(1));
      painted = meter.total();
      if (painted < limit) return;
      painters = meter.largest();
    }
    ADD_FAILURE() << stop.toStdString() << " keeps painting: " << painted << " px in its last second (limit " << limit
                  << "), mostly " << painters.toStdString();
  }

  void press(const QString& key) {
    QWidget* w = byKey(shell, key);
    ASSERT_NE(w, nullptr) << key.toStdString();
    click(w);
    settle();
  }

  // Every animation runs, as on an operator's desktop.
  LumaverilMotionOverride moving{true};
  PaintMeter meter;
};

TEST_F(ShellIdleTest, EveryTabAndTheTourSettleWithAStillArm) {
  makeShell(QSize(1280, 800));
  expectSettles(QStringLiteral("the connection page"));

  // The guided tour: its welcome card over the dimmed shell, then a spotlight step.
  press(QStringLiteral("shell.onboarding-guide"));
  ASSERT_NE(byKey(shell, QStringLiteral("onboarding.welcome.card")), nullptr);
  expectSettles(QStringLiteral("the tour's welcome card"));
  press(QStringLiteral("onboarding.welcome.next"));
  expectSettles(QStringLiteral("the tour's second welcome page"));
  press(QStringLiteral("onboarding.dot.3.2"));
  press(QStringLiteral("onboarding.welcome.next"));
  ASSERT_NE(byKey(shell, QStringLiteral("onboarding.spotlight.card")), nullptr);
  expectSettles(QStringLiteral("the tour's spotlight"));
  press(QStringLiteral("onboarding.spotlight.skip"));

  // A still arm streams its state; the connection leads to the joint page.
  auto* discovery = qobject_cast<DiscoveryScreen*>(shell->connectionPageKey()->currentState());
  ASSERT_NE(discovery, nullptr);
  runTask(arms.connectArm(container(), 0));
  discovery->armConnected();
  ASSERT_TRUE(waitUntil([&] { return container().read(core::activeJointStatesProvider).size() == 6; }));
  settle();
  // A copy: the shell makes its list anew whenever it lays out.
  const std::vector<ControlAppTab> tabs = shell->tabs();
  ASSERT_GT(tabs.size(), 4u);
  for (const ControlAppTab tab : tabs) {
    press(navigationKey(tab));
    expectSettles(QStringLiteral("the tab ") + name(tab));
  }

  // The status bar's dialogs over the joint page, and the page once each has gone.
  press(navigationKey(ControlAppTab::joints));
  const struct {
    const char* name;
    QString open, dialog, close;
  } dialogs[] = {
      {"the device dialog", QStringLiteral("shell.status.device"), QStringLiteral("shell.device-info-dialog"),
       QStringLiteral("shell.device-info.close")},
      {"the network dialog", QStringLiteral("shell.status.network"), QStringLiteral("shell.connection-quality-dialog"),
       QStringLiteral("shell.connection-quality.close")},
      {"the disconnect dialog", QStringLiteral("shell.disconnect"), QStringLiteral("shell.disconnect-dialog"),
       QStringLiteral("shell.disconnect-cancel")},
  };
  for (const auto& d : dialogs) {
    const QString what = QString::fromUtf8(d.name);
    press(d.open);
    QWidget* dialog = byKey(shell, d.dialog);
    ASSERT_NE(dialog, nullptr) << d.name;
    expectSettles(what + QStringLiteral(" over the joint page"));
    click(byKey(dialog, d.close));
    ASSERT_TRUE(waitUntil([&] { return byKey(shell, d.dialog) == nullptr; })) << d.name;
    expectSettles(QStringLiteral("the joint page after ") + what);
  }

  // The tour over the connected joint page.
  press(QStringLiteral("shell.onboarding-guide"));
  ASSERT_NE(byKey(shell, QStringLiteral("onboarding.welcome.card")), nullptr);
  expectSettles(QStringLiteral("the tour over the joint page"));
  press(QStringLiteral("onboarding.welcome.skip"));
  ASSERT_TRUE(waitUntil([&] { return byKey(shell, QStringLiteral("onboarding.welcome.card")) == nullptr; }));
  expectSettles(QStringLiteral("the joint page after the tour"));
}

}  // namespace
}  // namespace shell_test
