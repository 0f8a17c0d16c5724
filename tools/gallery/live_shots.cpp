/*
 * Photographs the real screen with the gallery and a mock window on it, and writes shots.json,
 * which says where in each picture the widgets of interest lie. A scene sets the theme, shows its
 * window at the top left, waits in `settle` until the screen stands still, collects screen
 * rectangles as marks, grabs the screen and adds an entry to the shared `shots` array. Marks and
 * grab have to come from the same state, because the picture shows the whole screen. The scenes
 * run one after another; a failed grab is remembered in the result but does not stop the rest.
 */
#include "tools/gallery/live_shots.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_feedback.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_json_code_view.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/lumaveril/lumaveril_slider.h"
#include "core/widgets/lumaveril/lumaveril_studio_backdrop.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "platform/async/detach.h"
#include "tools/gallery/gallery_page.h"
#include "tools/gallery/mock_page.h"

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTextCursor>
#include <QTextEdit>
#include <QTextStream>
#include <QToolTip>
#include <QWindow>

#include <chrono>
#include <memory>

namespace lumaveril_gallery {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The order is x, y, width, height. A default QRect gives [0, 0, 0, 0], which is how a text that
// `jsonSpan` does not find ends up in the marks.
Json rectJson(const QRect& r) { return Json::array({r.x(), r.y(), r.width(), r.height()}); }

QRect globalRect(const QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

// Waits until the window and every other shown top-level (a popup, a menu, a tooltip) is on
// screen, then until the screen stops changing: two grabs a short step apart that match, after
// the queued work (backdrop captures, layouts, repaints) and the display server have drawn.
// Bounded: a screen that never settles (a blinking caret's next phase, say) is taken after 5 s.
QCoro::Task<void> settle(QWidget* window) {
  // One clock serves both waits, so the bound covers them together: if it takes 2 s until the
  // windows are exposed, 3 s are left for comparing grabs.
  QElapsedTimer waited;
  waited.start();
  const auto exposed = [window] {
    // `window` is tested for null and not otherwise used: null skips the check, anything else has
    // the visible top-levels looked at alike.
    if (window == nullptr) return true;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (!top->isVisible()) continue;
      if (top->windowHandle() == nullptr || !top->windowHandle()->isExposed()) return false;
    }
    return true;
  };
  while (!exposed() && waited.elapsed() < 5000) co_await QCoro::sleepFor(20ms);
  QScreen* screen = QGuiApplication::primaryScreen();
  // Without a screen there is nothing to compare; `grabScreen` then reports the failure.
  if (screen == nullptr) co_return;
  QImage last;
  while (waited.elapsed() < 5000) {
    co_await QCoro::sleepFor(60ms);
    QImage now = screen->grabWindow(0).toImage();
    // The first grab has no predecessor, so a still screen is accepted after two steps, about 120
    // ms, at the earliest. A single changed pixel makes the newer grab the one to match.
    if (!last.isNull() && now == last) co_return;
    last = std::move(now);
  }
}

bool grabScreen(const QDir& dir, const QString& file) {
  QScreen* screen = QGuiApplication::primaryScreen();
  return screen != nullptr && screen->grabWindow(0).save(dir.filePath(file));
}

// The text of `needle` in a JSON view, in screen coordinates.
QRect jsonSpan(LumaverilJsonCodeView* view, const QString& needle) {
  // Finds the first occurrence only. Its offset in `text()` is used as a cursor position in the
  // editor, which holds as long as the document has the same characters as that string.
  const qsizetype at = view->text().indexOf(needle);
  if (at < 0) return {};
  QTextEdit* editor = view->editor();
  QTextCursor cursor(editor->document());
  cursor.setPosition(static_cast<int>(at));
  const QRect start = editor->cursorRect(cursor);
  cursor.setPosition(static_cast<int>(at + needle.size()));
  const QRect end = editor->cursorRect(cursor);
  // Joins the caret rectangles before and after the text, which span it when both ends are on one
  // line. They are in viewport coordinates, so the viewport and not the editor maps them to the
  // screen.
  const QRect local = start.united(end);
  return QRect(editor->viewport()->mapToGlobal(local.topLeft()), local.size());
}

// QScrollBar has no public call for the place of its thumb, so the style is asked, with an option
// filled from the bar's state. Range and page step have to be right because they set the length:
// in Qt's common style a range of 0 to 300 with a page step of 100 gives a thumb a quarter of the
// groove.
QRect scrollThumb(QScrollBar* bar) {
  QStyleOptionSlider o;
  o.initFrom(bar);
  o.orientation = bar->orientation();
  o.minimum = bar->minimum();
  o.maximum = bar->maximum();
  o.sliderPosition = bar->sliderPosition();
  o.sliderValue = bar->value();
  o.singleStep = bar->singleStep();
  o.pageStep = bar->pageStep();
  o.upsideDown = bar->invertedAppearance();
  o.rect = bar->rect();
  const QRect local = bar->style()->subControlRect(QStyle::CC_ScrollBar, &o, QStyle::SC_ScrollBarSlider, bar);
  return QRect(bar->mapToGlobal(local.topLeft()), local.size());
}

void markSlider(Json& marks, const QString& key, LumaverilSlider* slider) {
  const QPointF thumb = slider->thumbCentre();
  const double y = slider->height() / 2.0;
  // Halfway between the track's ends and the thumb's edge (17 wide), on the track's middle.
  const QPoint active = slider->mapToGlobal(QPointF((thumb.x() - 9) / 2, y).toPoint());
  const QPoint inactive = slider->mapToGlobal(QPointF((thumb.x() + 9 + slider->width()) / 2, y).toPoint());
  marks[(key + QStringLiteral(".active")).toStdString()] = rectJson(QRect(active, QSize(0, 0)));
  marks[(key + QStringLiteral(".inactive")).toStdString()] = rectJson(QRect(inactive, QSize(0, 0)));
}

// Searches the descendants of `root` at any depth, not `root` itself. The result is null when the
// name is missing or belongs to another type, so callers test it.
template <typename T = QWidget>
T* part(QWidget* root, const QString& key) {
  return root->findChild<T*>(key);
}

// A key that is not found is left out without an error; a renamed widget shows up as a missing
// mark. `prefix` goes into the stored name but not into the search.
void markParts(Json& marks, QWidget* root, const QStringList& keys, const QString& prefix = {}) {
  for (const QString& key : keys) {
    if (QWidget* w = part(root, key)) marks[(prefix + key).toStdString()] = rectJson(globalRect(w));
  }
}

// The change reaches the screen later, so a call has to be followed by `settle` before the next
// grab.
void setShown(QWidget* root, const QStringList& keys, bool shown) {
  for (const QString& key : keys) {
    if (QWidget* w = part(root, key)) w->setVisible(shown);
  }
}

// One shot's entry: its name (the file is name + ".png"), theme mode, marks, and the files of
// the same scene without the sampled surfaces ("bare") or before the popup opened ("under").
Json shotEntry(const QString& name, const QString& theme, Json marks, const QString& bare = {},
               const QString& under = {}) {
  Json shot = {{"name", name.toStdString()},
               {"theme", theme.toStdString()},
               {"file", (name + QStringLiteral(".png")).toStdString()}};
  // The two references are written only when given, so a reader of the file has to treat them as
  // optional. Names are passed without suffix; ".png" is added here.
  if (!bare.isEmpty()) shot["bare"] = (bare + QStringLiteral(".png")).toStdString();
  if (!under.isEmpty()) shot["under"] = (under + QStringLiteral(".png")).toStdString();
  shot["marks"] = std::move(marks);
  return shot;
}

// Runs the scenes of one theme on a single window: plain, bare, dialog, combo popup, menu and
// tooltip. Each extra is closed before the next opens, so the plain scene lies beneath again. For
// dark the files are mock-dark.png, mock-dark-bare.png, mock-dark-dialog.png and so on.
QCoro::Task<bool> mockShots(const QDir& dir, LumaverilBrightness brightness, Json& shots) {
  const QString theme = brightness == LumaverilBrightness::dark ? QStringLiteral("dark") : QStringLiteral("light");
  LumaverilThemeMode::instance().setBrightness(brightness);
  std::unique_ptr<QWidget> window(buildMockWindow());
  window->move(0, 0);
  window->show();
  window->activateWindow();
  co_await settle(window.get());
  if (auto* focused = part<QLineEdit>(window.get(), QStringLiteral("mock.input.focused"))) {
    focused->setFocus(Qt::OtherFocusReason);
    focused->setCursorPosition(0);
  }
  LumaverilShowToastOptions toast;
  // Ten minutes, so the toast outlasts the scenes of this theme: the waits that follow come to
  // about 50 s at worst.
  toast.durationMs = 600000;
  showLumaverilToast(window.get(), QStringLiteral("已保存设备配置"), LumaverilTone::success, toast);
  co_await settle(window.get());

  // From here to the first grab there is no co_await, so the event loop cannot move anything
  // between measuring and photographing.
  Json marks = Json::object();
  markParts(marks, window.get(),
            {"mock.glass", "mock.banner.surface", "mock.flush", "mock.flush.box", "mock.column", "mock.panel",
             "mock.input", "mock.input.focused", "mock.combo", "mock.divider", "mock.button.default", "mock.button",
             "mock.button.flat", "mock.scroll", "mock.json"});
  if (auto* scroll = part<QScrollArea>(window.get(), QStringLiteral("mock.scroll"))) {
    marks["mock.scroll.bar"] = rectJson(globalRect(scroll->verticalScrollBar()));
    marks["mock.scroll.thumb"] = rectJson(scrollThumb(scroll->verticalScrollBar()));
  }
  if (auto* slider = part<LumaverilSlider>(window.get(), QStringLiteral("mock.slider"))) {
    markSlider(marks, QStringLiteral("mock.slider"), slider);
  }
  if (auto* slider = part<LumaverilSlider>(window.get(), QStringLiteral("mock.slider.disabled"))) {
    markSlider(marks, QStringLiteral("mock.slider.disabled"), slider);
  }
  if (auto* json = part<LumaverilJsonCodeView>(window.get(), QStringLiteral("mock.json"))) {
    marks["mock.json.string"] = rectJson(jsonSpan(json, QStringLiteral("\"RDK-00A1\"")));
  }
  if (LumaverilToastHost* host = LumaverilToastHost::of(window.get()); host != nullptr && host->current() != nullptr) {
    if (auto* pill = qobject_cast<LumaverilToastPill*>(host->current()->content())) {
      // Marks the pill's own rectangle and not the whole widget. `toAlignedRect` rounds outwards:
      // edges at 10.4 and 60.2 become 10 and 61.
      const QRect r = pill->pillRect().toAlignedRect();
      marks["mock.toast"] = rectJson(QRect(pill->mapToGlobal(r.topLeft()), r.size()));
    }
  }

  const QString base = QStringLiteral("mock-") + theme;
  const QStringList sampled = {QStringLiteral("mock.glass"), QStringLiteral("mock.banner.surface"),
                               QStringLiteral("mock.flush")};
  bool ok = grabScreen(dir, base + QStringLiteral(".png"));
  setShown(window.get(), sampled, false);
  co_await settle(window.get());
  // The grab stands to the left of &&; the other way round, an earlier failure would skip this
  // picture.
  ok = grabScreen(dir, base + QStringLiteral("-bare.png")) && ok;
  setShown(window.get(), sampled, true);
  co_await settle(window.get());
  shots.push_back(shotEntry(base, theme, marks, base + QStringLiteral("-bare")));

  // A confirmation dialog with its barrier.
  platform::detach(showLumaverilConfirmDialog(window.get(), QStringLiteral("清空 GUI 日志？"),
                                              QStringLiteral("这会清除当前 GUI 的本地日志记录，已导出的文件不受影响。"),
                                              QStringLiteral("清空"), QStringLiteral("logs.clear.cancel"),
                                              QStringLiteral("logs.clear.confirm")));
  co_await settle(window.get());
  Json dialogMarks = Json::object();
  if (auto* frame = window->findChild<LumaverilDialogFrame*>()) dialogMarks["dialog"] = rectJson(globalRect(frame));
  ok = grabScreen(dir, base + QStringLiteral("-dialog.png")) && ok;
  shots.push_back(shotEntry(base + QStringLiteral("-dialog"), theme, dialogMarks, {}, base));
  delete window->findChild<LumaverilDialogOverlay*>();  // closes without an answer
  co_await settle(window.get());

  // The combo box's popup.
  if (auto* combo = part<QComboBox>(window.get(), QStringLiteral("mock.combo"))) {
    combo->showPopup();
    co_await settle(window.get());
    Json popupMarks = Json::object();
    // The view's window is the popup's own top-level, so the mark includes the frame around the
    // list.
    popupMarks["popup"] = rectJson(globalRect(combo->view()->window()));
    ok = grabScreen(dir, base + QStringLiteral("-combo.png")) && ok;
    // Unlike the dialog, menu and tooltip entries, this one names no picture of the scene beneath.
    shots.push_back(shotEntry(base + QStringLiteral("-combo"), theme, popupMarks));
    combo->hidePopup();
    co_await settle(window.get());
  }

  // A popup menu.
  {
    QMenu menu(window.get());
    menu.addAction(QStringLiteral("复制"));
    // QMenu draws what follows the tab in the shortcut column.
    menu.addAction(QStringLiteral("粘贴\tCtrl+V"));
    menu.addSeparator();
    QAction* grid = menu.addAction(QStringLiteral("显示网格"));
    grid->setCheckable(true);
    grid->setChecked(true);
    menu.addMenu(QStringLiteral("导出"))->addAction(QStringLiteral("导出为 JSON"));
    QAction* disabled = menu.addAction(QStringLiteral("清空（无记录）"));
    disabled->setEnabled(false);
    // `popup` returns at once, where `exec` would hold the function until the menu closed, leaving
    // no chance to grab it open. The menu lives in the coroutine's frame across the wait.
    menu.popup(window->mapToGlobal(QPoint(520, 420)));
    // Index 1 is the second entry, which is thereby drawn as highlighted. Separators count in this
    // list as well.
    menu.setActiveAction(menu.actions().value(1));
    co_await settle(&menu);
    Json menuMarks = Json::object();
    menuMarks["menu"] = rectJson(globalRect(&menu));
    ok = grabScreen(dir, base + QStringLiteral("-menu.png")) && ok;
    shots.push_back(shotEntry(base + QStringLiteral("-menu"), theme, menuMarks, {}, base));
    menu.close();
    co_await settle(window.get());
  }

  // A tooltip.
  if (auto* field = part<QLineEdit>(window.get(), QStringLiteral("mock.input.focused"))) {
    QToolTip::showText(field->mapToGlobal(QPoint(40, field->height() + 4)), field->toolTip(), field);
    co_await settle(window.get());
    Json tipMarks = Json::object();
    for (QWidget* top : QApplication::topLevelWidgets()) {
      // Qt keeps the tooltip's class private, so the tip is recognised by class name among the
      // top-levels. If none is visible the marks stay empty and the picture is still taken.
      if (top->inherits("QTipLabel") && top->isVisible()) tipMarks["tooltip"] = rectJson(globalRect(top));
    }
    ok = grabScreen(dir, base + QStringLiteral("-tooltip.png")) && ok;
    shots.push_back(shotEntry(base + QStringLiteral("-tooltip"), theme, tipMarks, {}, base));
    QToolTip::hideText();
  }
  LumaverilToastHost::of(window.get())->clear();
  window->hide();
  co_return ok;
}

QCoro::Task<bool> galleryShots(const QDir& dir, Json& shots) {
  // Concerns what lies outside the two pages; each page carries its own brightness override.
  LumaverilThemeMode::instance().setBrightness(LumaverilBrightness::light);
  std::unique_ptr<QWidget> pages(buildGalleryPages());
  pages->setWindowTitle(QStringLiteral("组件一览"));
  pages->move(0, 0);
  pages->adjustSize();
  pages->show();
  co_await settle(pages.get());
  // Fitting waits for the first `settle` because it needs a shown page with its real widths. The
  // search is limited to direct children: the stages inside the pages are LumaverilStudioBackdrop
  // too and have to keep their fixed heights.
  for (QWidget* page : pages->findChildren<LumaverilStudioBackdrop*>(QString(), Qt::FindDirectChildrenOnly)) {
    fitGalleryPageHeight(page);
  }
  // Shrinks the container to the fitted pages. The marks are measured after the wait that follows,
  // when the new positions are in force.
  pages->adjustSize();
  co_await settle(pages.get());

  Json marks = Json::object();
  const QStringList sampled = {QStringLiteral("gallery.surface.glass"), QStringLiteral("gallery.surface.strong")};
  for (const char* name : {"dark", "light"}) {
    // Both pages use the same object names. Searching from `page` picks the right widget, and the
    // prefix keeps the marks apart, as in "dark/gallery.json" and "light/gallery.json".
    const QString prefix = QString::fromLatin1(name) + QLatin1Char('/');
    QWidget* page = part(pages.get(), QStringLiteral("gallery.page.") + QString::fromLatin1(name));
    if (page == nullptr) continue;
    marks[(prefix + QStringLiteral("page")).toStdString()] = rectJson(globalRect(page));
    markParts(marks, page,
              {"gallery.surface.glass", "gallery.surface.strong", "gallery.surface.card", "gallery.json",
               "gallery.stage.route", "gallery.stage.confirm", "gallery.stage.preflight", "gallery.stage.notice"},
              prefix);
    if (auto* json = part<LumaverilJsonCodeView>(page, QStringLiteral("gallery.json"))) {
      marks[(prefix + QStringLiteral("gallery.json.string")).toStdString()] =
          rectJson(jsonSpan(json, QStringLiteral("\"RDK-00A1\"")));
    }
    if (auto* route = part(page, QStringLiteral("gallery.stage.route"))) {
      // Searched within the stage, because the page holds another frame of this class placed
      // directly in a section.
      if (auto* frame = route->findChild<LumaverilDialogFrame*>()) {
        marks[(prefix + QStringLiteral("gallery.route.dialog")).toStdString()] = rectJson(globalRect(frame));
      }
    }
  }
  bool ok = grabScreen(dir, QStringLiteral("gallery.png"));
  setShown(pages.get(), sampled, false);
  co_await settle(pages.get());
  ok = grabScreen(dir, QStringLiteral("gallery-bare.png")) && ok;
  shots.push_back(shotEntry(QStringLiteral("gallery"), QStringLiteral("both"), marks, QStringLiteral("gallery-bare")));
  pages->hide();
  co_return ok;
}

}  // namespace

// Returns 0 when the pictures and shots.json were written and 1 otherwise. `dir` is taken by
// value, so it lives in this coroutine's frame while the scenes, which hold references to it and
// to `shots`, are awaited one by one.
QCoro::Task<int> captureLiveShots(QDir dir) {
  // Final states only: dialogs, toasts and popups appear at once.
  LumaverilMotionOverride still(false);
  Json shots = Json::array();
  bool ok = co_await galleryShots(dir, shots);
  ok = co_await mockShots(dir, LumaverilBrightness::dark, shots) && ok;
  ok = co_await mockShots(dir, LumaverilBrightness::light, shots) && ok;
  QScreen* screen = QGuiApplication::primaryScreen();
  Json out = {{"screen", rectJson(screen != nullptr ? screen->geometry() : QRect())},
              {"platform", QGuiApplication::platformName().toStdString()},
              {"shots", shots}};
  // Written even when a grab failed; the entry of the failed picture is then listed too, so the
  // exit code has to be checked as well.
  QFile file(dir.filePath(QStringLiteral("shots.json")));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) co_return 1;
  file.write(QByteArray::fromStdString(out.dump(2)));
  file.close();
  if (!ok) QTextStream(stderr) << "some screenshots could not be written\n";
  co_return ok ? 0 : 1;
}

}  // namespace lumaveril_gallery
