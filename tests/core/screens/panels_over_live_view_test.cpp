// The joint page and the gizmo page with their cards over the live 3D view while the arm moves:
// a new picture of the view repaints none of the cards' content (the inside of a card is drawn
// by an opaque body once its backdrop is taken; only a new backdrop, taken at a bounded rate,
// repaints a card), the cards show the last picture once it rests, and what the window shows
// stays what a fresh rendering of it shows.

#include "core/providers/application_support_folder_provider.h"
#include "core/providers/arm_state_providers.h"
#include "core/screens/interactive/interactive_control_screen.h"
#include "core/screens/joint/joint_control_screen.h"
#include "core/services/arm_command/robot_state_listener.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_section_label.h"
#include "core/widgets/lumaveril/lumaveril_surface_paint.h"
#include "platform/gpu/tessel_angle_texture_view.h"
#include "platform/providers/providers.h"
#include "platform/scene/frame_ticker.h"
#include "platform/scene/scene_viewer.h"
#include "platform/testing/test_support.h"
#include "tests/support/sim_arms.h"

#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::runTask;
using testing_support::waitUntil;

// Counts the paint events of every widget under a root.
class PaintCounter : public QObject {
 public:
  void watchAll(QWidget* root) {
    root->installEventFilter(this);
    for (QWidget* w : root->findChildren<QWidget*>()) w->installEventFilter(this);
  }
  int of(QObject* o) const {
    const auto it = counts_.find(o);
    return it == counts_.end() ? 0 : it->second;
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++counts_[o];
    return false;
  }

 private:
  std::map<QObject*, int> counts_;
};

class PanelsOverLiveViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    ASSERT_TRUE(arms.start({.stateRateHz = 100.0, .armCount = 1}, &error)) << error.toStdString();
    ASSERT_TRUE(supportFolder.isValid());
    scope = std::make_unique<platform::ProviderScope>(std::vector<platform::Override>{
        core::applicationSupportFolderProvider.overrideWithValue(supportFolder.path())});
    live = container().listen(core::robotStateListenerProvider, [](const std::monostate&) {});
    runTask(arms.connectArm(container(), 0));
    ASSERT_TRUE(waitUntil([&] { return container().read(core::activeJointStatesProvider).size() == 6; }));
  }
  void TearDown() override {
    delete window;
    live.cancel();
    arms.disposeLinks();
    scope.reset();
  }
  platform::ProviderContainer& container() { return scope->container(); }

  // `page` filling a 1280 x 720 window, its view drawn and at rest, its cards' backdrops taken.
  void show(QWidget* page, const std::function<core::Arm3DView*()>& view) {
    window = new QWidget();
    window->resize(1280, 720);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_TRUE(waitUntil(
        [&] {
          core::Arm3DView* v = view();
          if (v == nullptr) return false;
          core::Arm3DViewState& s = v->state();
          return s._viewer && s._viewer->mounted() && s.renderCount > 0 && s._viewer->ticker() &&
                 !s._viewer->ticker()->isActive();
        },
        30s));
    display = view()->findChild<platform::TesselAngleTextureView*>();
    ASSERT_NE(display, nullptr);
    surfaces = page->findChildren<LumaverilGlassSurface*>();
    ASSERT_FALSE(surfaces.isEmpty());
    ASSERT_TRUE(waitUntil([&] {
      for (LumaverilGlassSurface* s : surfaces) {
        if (s->isVisible() && s->opaqueRegion().isEmpty()) return false;
      }
      return true;
    })) << "a card's inside never became opaque";
  }
  // Moves joint 1 `frames` times, each time waiting until the view has painted its picture.
  void moveArm(int frames) {
    for (int i = 0; i < frames; ++i) {
      auto q = arms.sim->arm(0).jointPositions();
      q[0] += 0.02;
      arms.sim->arm(0).setJointPositions(q);
      const int painted = counter.of(display);
      ASSERT_TRUE(waitUntil([&] { return counter.of(display) > painted; }, 10s)) << "frame " << i;
    }
  }
  // The controls of the cards that the arm's motion does not change: their buttons and titles.
  std::vector<QWidget*> stillContent(const QStringList& keys) {
    std::vector<QWidget*> widgets;
    for (const QString& key : keys) {
      QWidget* w = window->findChild<QWidget*>(key);
      EXPECT_NE(w, nullptr) << key.toStdString();
      if (w != nullptr) widgets.push_back(w);
    }
    for (LumaverilSectionLabel* title : window->findChildren<LumaverilSectionLabel*>()) {
      if (title->isVisible()) widgets.push_back(title);
    }
    return widgets;
  }
  // The cards' backdrops taken so far (a new one repaints the card once, and is taken at most
  // every two seconds while the picture beneath changes).
  void countCaptures() {
    for (LumaverilGlassSurface* s : surfaces) capturesBefore[s] = s->backdropCaptureCount();
  }
  void expectStillContentNotRepainted(const std::vector<QWidget*>& still, int frames) {
    EXPECT_GE(counter.of(display), frames);
    for (QWidget* w : still) {
      int captures = 0;
      for (QWidget* p = w->parentWidget(); p != nullptr; p = p->parentWidget()) {
        if (auto* s = qobject_cast<LumaverilGlassSurface*>(p)) {
          captures = s->backdropCaptureCount() - capturesBefore[s];
          break;
        }
      }
      EXPECT_LE(counter.of(w), captures) << w->metaObject()->className() << " " << w->objectName().toStdString()
                                         << " painted over " << frames << " frames";
    }
  }
  // Once the view has come to rest, each card shows what lies beneath it now (its copy was taken
  // anew after the last picture).
  void expectBackdropsOfTheLastPicture(core::Arm3DView* view) {
    for (LumaverilGlassSurface* s : surfaces) {
      if (!s->isVisible() || s->options().tier != LumaverilSurfaceTier::cleanCard) continue;
      EXPECT_TRUE(waitUntil(
          [&] {
            if (view->state()._viewer->ticker()->isActive()) return false;
            return s->blurredBackdrop() == lumaverilCaptureBeneath(s, s->rect());
          },
          30s))
          << s->objectName().toStdString() << " shows an older picture, " << s->backdropCaptureCount() << " captures";
    }
  }
  // Once the view has come to rest, what the window shows (its backing store) is what a fresh
  // rendering of it gives: no part of it was left unpainted.
  void expectShownAsRendered(core::Arm3DView* view) {
    EXPECT_TRUE(waitUntil(
        [&] {
          if (view->state()._viewer->ticker()->isActive()) return false;
          const QImage shown = window->screen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
          return shown == window->grab().toImage().convertToFormat(QImage::Format_RGB32);
        },
        30s))
        << "the window shows something else than it renders";
  }

  LumaverilMotionOverride still{false};
  testing_support::SimArms arms;
  QTemporaryDir supportFolder;
  std::unique_ptr<platform::ProviderScope> scope;
  platform::Subscription live;
  QWidget* window = nullptr;
  platform::TesselAngleTextureView* display = nullptr;
  QList<LumaverilGlassSurface*> surfaces;
  std::map<LumaverilGlassSurface*, int> capturesBefore;
  PaintCounter counter;
};

TEST_F(PanelsOverLiveViewTest, TheJointPagesCardsAreNotRepaintedForANewPicture) {
  auto* page = new JointControlScreen(container());
  show(page, [page] { return page->armView(); });
  const std::vector<QWidget*> still = stillContent(
      {"joint.enable-release", "joint.pause", "joint.zero", "joint.initial", "joint.mode.normal", "joint.mode.gravity",
       "joint.speed.safe", "joint.speed.normal", "joint.speed.sport", "joint.input-mode.dynamic", "joint.expand-all",
       "joint.axis.1.increment", "joint.axis.1.decrement"});
  counter.watchAll(window);
  countCaptures();
  const int draws = page->leaderDrawCount();
  moveArm(12);
  expectStillContentNotRepainted(still, 12);
  EXPECT_GT(page->leaderDrawCount(), draws) << "the focus marks are drawn over the new pictures";
  expectBackdropsOfTheLastPicture(page->armView());
  expectShownAsRendered(page->armView());
  // The HUD card placed anew, the arm still: the leader to it is drawn anew, the old one gone.
  QWidget* frame = page->hudCard()->parentWidget();
  frame->move(frame->pos() + QPoint(-40, 60));
  expectShownAsRendered(page->armView());
}

TEST_F(PanelsOverLiveViewTest, TheGizmoPagesCardsAreNotRepaintedForANewPicture) {
  auto* page = new InteractiveControlScreen(container());
  show(page, [page] { return page->view(); });
  const std::vector<QWidget*> still =
      stillContent({"interactive-arm-enable-button", "interactive.mode.translate", "interactive.mode.rotate",
                    "interactive.initial", "interactive.hint"});
  counter.watchAll(window);
  countCaptures();
  moveArm(12);
  expectStillContentNotRepainted(still, 12);
  expectShownAsRendered(page->view());
}

}  // namespace
