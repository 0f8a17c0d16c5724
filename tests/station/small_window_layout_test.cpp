// The shell from its smallest window up: at 1024 × 700 (the window's minimum) and 1280 × 800, in
// both themes, on every tab (the joint tab also with J1 and with J3 focused), nothing the shell or
// a page lays over the page (the navigation dock, the status bar, the fault banner, the floating
// camera preview, the joint page's HUD card) covers a control of the page, and no text is cut:
// a one-line label is as wide as its text (or elides it and gives it whole in its tool tip), and
// every text lies inside the boxes that hold it. The dialogs the same way: the connection dialog,
// the device configuration with each end effector, the teaching page with a recording not saved
// and its save dialog, and both file dialogs, each whole inside the window. The pictures go to the test output folder
// ("small-window"); under a real X server (platform xcb: run the test under xvfb-run) the screen
// is saved as well, which is what the operator sees.

#include "core/providers/robot_device_config_provider.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/screens/joint/joint_control_screen.h"
#include "core/screens/teaching/trajectory_teaching_screen.h"
#include "core/services/diagnostics/gui_snapshot_roles.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "core/widgets/lumaveril/lumaveril_elided_label.h"
#include "core/widgets/shell/control_app_navigation_dock.h"
#include "core/widgets/shell/control_app_status_bar.h"
#include "platform/async/detach.h"
#include "core/widgets/lumaveril/lumaveril_style.h"
#include "platform/desktop/file_dialog_folder.h"
#include "platform/desktop/open_file_dialog.h"
#include "platform/desktop/save_file_dialog.h"
#include "platform/testing/test_support.h"
#include "tests/station/shell_sim_fixture.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>

#include <vector>

namespace shell_test {
namespace {

using core::gui_snapshot::Role;
using core::gui_snapshot::roleOf;
using testing_support::runTask;
using testing_support::waitUntil;

// The rectangle of `w` in the window, cut to every scrolling viewport and every box above it
// (what of it can be seen); empty when nothing.
QRect shownRect(const QWidget* w) {
  const QWidget* window = w->window();
  QRect rect(w->mapTo(window, QPoint(0, 0)), w->size());
  for (const QWidget* p = w->parentWidget(); p != nullptr && p != window; p = p->parentWidget()) {
    rect &= QRect(p->mapTo(window, QPoint(0, 0)), p->size());
  }
  return rect & window->rect();
}

bool isControlRole(Role role) {
  switch (role) {
    case Role::pushButton:
    case Role::iconButton:
    case Role::textField:
    case Role::slider:
    case Role::popupMenuButton:
    case Role::dropdownButton:
    case Role::switchControl:
    case Role::chip:
    case Role::listTile:
    case Role::inkWell:
      return true;
    default:
      return false;
  }
}

bool isInside(const QWidget* w, const QWidget* container) { return w == container || container->isAncestorOf(w); }

QString nameOf(const QWidget* w) {
  QString name = w->objectName();
  if (name.isEmpty()) name = QString::fromLatin1(w->metaObject()->className());
  if (const auto* label = qobject_cast<const QLabel*>(w)) name += QStringLiteral(" \"") + label->text() + QLatin1Char('"');
  return name;
}

struct Overlay {
  QString name;
  const QWidget* widget;  // what it is (its controls are its own)
  QRect rect;             // where it lies, in the window
};

// Every visible control of the window that an overlay covers, as "overlay covers control".
QStringList coveredControls(QWidget* window, const std::vector<Overlay>& overlays) {
  QStringList out;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisible() || w->window() != window || !isControlRole(roleOf(w))) continue;
    if (w->testAttribute(Qt::WA_TransparentForMouseEvents)) continue;
    const QRect shown = shownRect(w);
    if (shown.isEmpty()) continue;
    for (const Overlay& overlay : overlays) {
      if (overlay.rect.isEmpty() || isInside(w, overlay.widget) || w->isAncestorOf(overlay.widget)) continue;
      if (shown.intersects(overlay.rect)) {
        out << overlay.name + QStringLiteral(" covers ") + nameOf(w) + QStringLiteral(" at ") +
                   QString::number(shown.x()) + QLatin1Char(',') + QString::number(shown.y()) + QLatin1Char(' ') +
                   QString::number(shown.width()) + QLatin1Char('x') + QString::number(shown.height());
      }
    }
  }
  return out;
}

// Every visible text that is cut: a one-line label narrower than its text (an elided label that
// gives its whole text in its tool tip excepted), or a text partly outside a box that holds it
// (a scrolling list's content excepted: it scrolls into view).
QStringList cutTexts(QWidget* window) {
  QStringList out;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisible() || w->window() != window) continue;
    const Role role = roleOf(w);
    if (role != Role::text && role != Role::selectableText) continue;
    const auto* label = qobject_cast<const QLabel*>(w);
    if (label != nullptr && !label->text().isEmpty() && !label->wordWrap() && label->textFormat() != Qt::RichText &&
        label->pixmap().isNull() && !label->text().contains(QLatin1Char('\n')) &&
        qobject_cast<const LumaverilElidedLabel*>(w) == nullptr) {
      // What it shows: a mnemonic's "&" is drawn as the underline of the next letter.
      QString text = label->text();
      if (label->buddy() != nullptr) text.replace(QRegularExpression(QStringLiteral("&(.)")), QStringLiteral("\\1"));
      const int needed = label->fontMetrics().horizontalAdvance(text);
      if (needed > label->contentsRect().width() + 1) {
        out << QStringLiteral("narrower than its text: ") + nameOf(w) + QStringLiteral(" (") +
                   QString::number(label->contentsRect().width()) + QStringLiteral(" < ") + QString::number(needed) +
                   QLatin1Char(')');
      }
    }
    // Inside every box above it, up to the first scrolling viewport.
    QRect rect(w->mapTo(window, QPoint(0, 0)), w->size());
    for (const QWidget* p = w->parentWidget(); p != nullptr; p = p->parentWidget()) {
      const auto* area = qobject_cast<const QAbstractScrollArea*>(p->parentWidget());
      if (area != nullptr && area->viewport() == p) break;
      const QRect box = p == window ? window->rect() : QRect(p->mapTo(window, QPoint(0, 0)), p->size());
      if (!box.contains(rect) && !box.intersected(rect).isEmpty()) {
        out << QStringLiteral("outside its box: ") + nameOf(w) + QStringLiteral(" in ") + nameOf(p);
        break;
      }
      if (p == window) break;
    }
  }
  return out;
}

using SmallWindowLayoutTest = ShellSimTest;

// The end of a picture's name: the window's size and the theme ("1024x700-dark").
QString pictureSuffix(QSize size, core::AppThemeMode mode) {
  return QString::number(size.width()) + QLatin1Char('x') + QString::number(size.height()) +
         (mode == core::AppThemeMode::dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
}

TEST_F(SmallWindowLayoutTest, NothingIsCoveredOrCutFromTheSmallestWindowUp) {
  // In a real window the application's style and palette are in force, as in the program.
  if (QGuiApplication::platformName() == QLatin1String("xcb")) installLumaverilApplicationTheme();
  QDir dir = testing_support::artefactDir();
  dir.mkpath(QStringLiteral("small-window"));
  dir.cd(QStringLiteral("small-window"));
  makeShell(QSize(1024, 700));
  // With an end camera, as the simulated controller's arm has: the shell offers every tab.
  runTask(arms.connectArm(container(), 0, QStringLiteral("cam-1")));
  ASSERT_TRUE(waitUntil([&] { return container().read(core::activeJointStatesProvider).size() == 6; }));
  settle();
  // Where an arm stands in the middle of the stage, where the 3D view reports none.
  const core::ArmSceneProjection arm{{QRectF(0.33, 0.12, 0.34, 0.8)}, false};

  QStringList problems;
  int pictures = 0;
  const auto look = [&](const QString& name, JointControlScreen* joints) {
    settle();
    std::vector<Overlay> overlays;
    const auto add = [&](const QString& what, QWidget* w) {
      if (w == nullptr || !w->isVisible()) return;
      overlays.push_back({what, w, QRect(w->mapTo(shell, QPoint(0, 0)), w->size())});
    };
    add(QStringLiteral("the navigation dock"), shell->dock());
    add(QStringLiteral("the status bar"), shell->statusBar());
    if (shell->faultBannerSlot() != nullptr && shell->faultBannerSlot()->isVisible()) {
      for (QWidget* banner : shell->faultBannerSlot()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        add(QStringLiteral("the fault banner"), banner);
      }
    }
    // The floating camera preview: what of it is drawn (its window, its launcher), not the
    // area it spans, which lets the pointer through to the page.
    if (shell->cameraPreviewSlot() != nullptr && shell->cameraPreviewSlot()->isVisible()) {
      const int half = shell->width() * shell->height() / 2;
      for (QWidget* part : shell->cameraPreviewSlot()->findChildren<QWidget*>()) {
        if (part->parentWidget() == nullptr || part->width() * part->height() >= half) continue;
        const QWidget* holder = part->parentWidget();
        const bool top = holder == shell->cameraPreviewSlot() || holder->width() * holder->height() >= half;
        if (top) add(QStringLiteral("the camera preview ") + part->objectName(), part);
      }
    }
    if (joints != nullptr) add(QStringLiteral("the HUD card"), joints->hudCard());
    for (const QString& problem : coveredControls(shell, overlays)) problems << name + QStringLiteral(": ") + problem;
    for (const QString& problem : cutTexts(shell)) problems << name + QStringLiteral(": ") + problem;
    // The HUD card is whole: inside the page, as tall as its content asks at its width.
    if (joints != nullptr && joints->hudCard() != nullptr && joints->hudCard()->isVisible()) {
      QWidget* card = joints->hudCard();
      const QRect inPage(card->mapTo(joints, QPoint(0, 0)), card->size());
      if (!joints->rect().contains(inPage)) problems << name + QStringLiteral(": the HUD card leaves the page");
      const int asked = card->hasHeightForWidth() ? card->heightForWidth(card->width()) : card->sizeHint().height();
      if (card->height() < std::max(asked, card->minimumHeight())) {
        problems << name + QStringLiteral(": the HUD card is cut (") + QString::number(card->height()) +
                        QStringLiteral(" < ") + QString::number(asked) + QLatin1Char(')');
      }
    }
    const QImage image = shell->grab().toImage();
    EXPECT_TRUE(image.save(dir.filePath(name + QStringLiteral(".png"))));
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
      shell->screen()->grabWindow(shell->winId()).save(dir.filePath(name + QStringLiteral("-screen.png")));
    }
    ++pictures;
  };

  const std::vector<QSize> sizes = {QSize(1024, 700), QSize(1280, 800)};
  for (const QSize& size : sizes) {
    shell->resize(size);
    settle();
    for (const core::AppThemeMode mode : {core::AppThemeMode::light, core::AppThemeMode::dark}) {
      container().notifier(core::appThemeModeProvider).set(mode);
      settle();
      const QString suffix = pictureSuffix(size, mode);
      const std::vector<ControlAppTab> tabs = shell->tabs();  // a copy: the shell renews its own list
      for (const ControlAppTab tab : tabs) {
        click(byKey(shell, navigationKey(tab)));
        ASSERT_TRUE(waitUntil([&] { return shell->currentTab() == tab; }))
            << name(tab).toStdString() << " shows " << name(shell->currentTab()).toStdString();
        settle();
        if (tab != ControlAppTab::joints) {
          look(name(tab) + QLatin1Char('-') + suffix, nullptr);
          continue;
        }
        JointControlScreen* joints = nullptr;
        ASSERT_TRUE(waitUntil([&] {
          joints = qobject_cast<JointControlScreen*>(shell->currentPage());
          return joints != nullptr && joints->state().slidersInitialized();
        }));
        look(name(tab) + QLatin1Char('-') + suffix, joints);
        for (const int joint : {1, 3}) {
          joints->state()._selectJoint(joint);
          settle();
          // The view's own report of where the arm stands, else one in the middle of the stage.
          if (core::Arm3DView* view = joints->armView()) {
            waitUntil([&] { return view->state().renderCount > 0; }, std::chrono::seconds(20));
          }
          if (!joints->sceneProjection()) joints->_onSceneProjectionChanged(arm);
          ASSERT_TRUE(waitUntil([&] { return joints->hudPlacement().has_value() && joints->hudDockArea().has_value(); }));
          look(name(tab) + QStringLiteral("-J") + QString::number(joint) + QLatin1Char('-') + suffix, joints);
        }
        joints->state()._selectJoint(std::nullopt);
      }
    }
  }
  EXPECT_EQ(pictures, int(sizes.size()) * 2 * int(shell->tabs().size() + 2));
  EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
}

TEST_F(SmallWindowLayoutTest, TheDialogsAreWholeFromTheSmallestWindowUp) {
  // The toolkit's own texts in Chinese, as the program has them, for this test only.
  const ChineseToolkitTexts chinese;
  // In a real window the application's style and palette are in force, as in the program.
  if (QGuiApplication::platformName() == QLatin1String("xcb")) installLumaverilApplicationTheme();
  // The file dialogs open in a folder of files of a few kinds and sizes.
  QTemporaryDir files;
  for (const auto& [name, size] : {std::pair{"示教轨迹.json", 38}, std::pair{"program.arm", 2048},
                                   std::pair{"scene.ply", 3 * 1024 * 1024 + 400 * 1024}, std::pair{"notes.txt", 512}}) {
    QFile file(QDir(files.path()).filePath(QString::fromUtf8(name)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(size, 'x'));
  }
  QDir(files.path()).mkdir(QStringLiteral("exports"));
  platform::rememberFileDialogFolder(QDir(files.path()).filePath(QStringLiteral("x")));
  struct Forget {
    ~Forget() { platform::forgetFileDialogFolder(); }
  } forget;
  QDir dir = testing_support::artefactDir();
  dir.mkpath(QStringLiteral("small-window"));
  dir.cd(QStringLiteral("small-window"));
  makeShell(QSize(1024, 700));
  runTask(arms.connectArm(container(), 0, QStringLiteral("cam-1")));
  ASSERT_TRUE(waitUntil([&] { return container().read(core::activeJointStatesProvider).size() == 6; }));
  settle();
  QStringList problems;
  int pictures = 0;
  const auto shown = [&](const QString& key) {
    return waitUntil([&] {
      QWidget* w = byKey(shell, key);
      return w != nullptr && w->isVisible();
    });
  };
  const auto gone = [&](const QString& key) { return waitUntil([&] { return byKey(shell, key) == nullptr; }); };
  // The dialog keyed `frame`: whole inside the window, nothing of it cut.
  const auto look = [&](const QString& name, const QString& frame) {
    settle();
    QWidget* dialog = byKey(shell, frame);
    if (dialog == nullptr) {
      problems << name + QStringLiteral(": no ") + frame;
      return;
    }
    const QRect rect(dialog->mapTo(shell, QPoint(0, 0)), dialog->size());
    if (!shell->rect().contains(rect)) problems << name + QStringLiteral(": the dialog leaves the window");
    for (const QString& problem : cutTexts(shell)) problems << name + QStringLiteral(": ") + problem;
    EXPECT_TRUE(shell->grab().toImage().save(dir.filePath(name + QStringLiteral(".png"))));
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
      shell->screen()->grabWindow(shell->winId()).save(dir.filePath(name + QStringLiteral("-screen.png")));
    }
    ++pictures;
  };
  const std::vector<core::EndEffectorType> types = {core::EndEffectorType::none, core::EndEffectorType::gripper,
                                                    core::EndEffectorType::screwdriver, core::EndEffectorType::custom4310,
                                                    core::EndEffectorType::custom4340};
  const std::vector<QSize> sizes = {QSize(1024, 700), QSize(1280, 800)};
  for (const QSize& size : sizes) {
    shell->resize(size);
    settle();
    for (const core::AppThemeMode mode : {core::AppThemeMode::light, core::AppThemeMode::dark}) {
      container().notifier(core::appThemeModeProvider).set(mode);
      settle();
      const QString suffix = pictureSuffix(size, mode);
      // The connection dialog.
      click(byKey(shell, navigationKey(ControlAppTab::connection)));
      ASSERT_TRUE(waitUntil([&] { return shell->currentTab() == ControlAppTab::connection; }));
      settle();
      click(byKey(shell, QStringLiteral("discovery.manual-ip")));
      ASSERT_TRUE(shown(QStringLiteral("discovery.manual-ip.dialog")));
      look(QStringLiteral("dialog-connection-") + suffix, QStringLiteral("discovery.manual-ip.dialog"));
      click(byKey(shell, QStringLiteral("discovery.cancel")));
      ASSERT_TRUE(gone(QStringLiteral("discovery.manual-ip.dialog")));
      // The device configuration, with each end effector.
      auto* discovery = qobject_cast<DiscoveryScreen*>(shell->currentPage());
      ASSERT_NE(discovery, nullptr);
      platform::detach(discovery->_showDeviceConfigDialog(QStringLiteral("Sim Left"), QStringLiteral("127.0.0.1"), arms.serial(0)),
                       QStringLiteral("test device configuration"));
      ASSERT_TRUE(shown(QStringLiteral("settings.dialog")));
      for (const core::EndEffectorType type : types) {
        auto* box = byKey<QComboBox>(shell, QStringLiteral("settings.eef"));
        if (box == nullptr) box = byKey<QWidget>(shell, QStringLiteral("settings.eef"))->findChild<QComboBox*>();
        ASSERT_NE(box, nullptr);
        const int index = box->findData(core::name(type), Qt::UserRole);
        box->setCurrentIndex(index);
        emit box->activated(index);
        look(QStringLiteral("dialog-device-") + core::name(type) + QLatin1Char('-') + suffix, QStringLiteral("settings.dialog"));
      }
      click(byKey(shell, QStringLiteral("settings.cancel")));
      ASSERT_TRUE(gone(QStringLiteral("settings.dialog")));
      // The teaching page with a recording whose save dialog was cancelled ("开始示教", "结束示教",
      // "取消"): its "保存录制" shows, and the library's title beside its tools stays whole. Then
      // the save dialog that button opens, and the recording saved.
      click(byKey(shell, navigationKey(ControlAppTab::teaching)));
      ASSERT_TRUE(waitUntil([&] { return shell->currentTab() == ControlAppTab::teaching; }));
      settle();
      auto* teaching = qobject_cast<TrajectoryTeachingScreen*>(shell->currentPage());
      ASSERT_NE(teaching, nullptr);
      click(byKey(shell, QStringLiteral("teaching.record")));
      ASSERT_TRUE(waitUntil([&] { return teaching->state().recordedFrames().size() >= 3; }, std::chrono::seconds(15)));
      click(byKey(shell, QStringLiteral("teaching.finish")));
      ASSERT_TRUE(shown(QStringLiteral("teaching.save-dialog")));
      click(byKey(shell, QStringLiteral("teaching.cancel")));
      ASSERT_TRUE(gone(QStringLiteral("teaching.save-dialog")));
      ASSERT_TRUE(shown(QStringLiteral("teaching.save-recording")));
      look(QStringLiteral("teaching-unsaved-") + suffix, QStringLiteral("teaching.right-panel"));
      const auto* title = byKey<QLabel>(shell, QStringLiteral("teaching.library-title"));
      ASSERT_NE(title, nullptr);
      EXPECT_GE(title->contentsRect().width(), title->fontMetrics().horizontalAdvance(title->text())) << suffix.toStdString();
      click(byKey(shell, QStringLiteral("teaching.save-recording")));
      ASSERT_TRUE(shown(QStringLiteral("teaching.save-dialog")));
      look(QStringLiteral("dialog-teaching-save-") + suffix, QStringLiteral("teaching.save-dialog"));
      click(byKey(shell, QStringLiteral("teaching.save")));
      ASSERT_TRUE(gone(QStringLiteral("teaching.save-dialog")));
      ASSERT_TRUE(waitUntil([&] { return !teaching->state().hasUnsavedRecording(); }));
      // The file dialogs: within the window, nothing of them cut.
      for (const bool save : {false, true}) {
        openDesktopFileDialog(shell.data(), save);
        ASSERT_TRUE(waitUntil([] { return shownFileDialog() != nullptr; }));
        settle();
        testing_support::spinFor(std::chrono::milliseconds(300));  // its folder listed
        QFileDialog* dialog = shownFileDialog();
        const QString name = (save ? QStringLiteral("dialog-file-save-") : QStringLiteral("dialog-file-open-")) + suffix;
        if (dialog->width() > shell->width() || dialog->height() > shell->height()) {
          problems << name + QStringLiteral(": larger than the window");
        }
        for (const QString& problem : cutTexts(dialog)) problems << name + QStringLiteral(": ") + problem;
        EXPECT_TRUE(dialog->grab().toImage().save(dir.filePath(name + QStringLiteral(".png"))));
        if (QGuiApplication::platformName() == QLatin1String("xcb")) {
          shell->screen()->grabWindow(0).save(dir.filePath(name + QStringLiteral("-screen.png")));
        }
        ++pictures;
        dialog->reject();
        ASSERT_TRUE(waitUntil([] { return shownFileDialog() == nullptr; }));
        settle();
      }
    }
  }
  EXPECT_EQ(pictures, int(sizes.size()) * 2 * (1 + int(types.size()) + 2 + 2));
  EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
}

}  // namespace
}  // namespace shell_test
