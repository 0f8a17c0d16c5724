/*
 * Builds the teaching page: a left panel with recording and replay controls, a right panel with
 * the saved trajectories, and the 3D scene behind them. The page holds little state of its own. A
 * control calls TrajectoryTeachingScreenState, the state emits `changed`, and `refresh()` sets the
 * widgets again from the state and the trajectory library. `buildWorkspace()` has to run before
 * the state is started, since the state's callbacks and `refresh()` work on the widgets it
 * creates. Dialogs are coroutines that can outlast the page, so they reach it through a QPointer.
 */
#include "core/screens/teaching/trajectory_teaching_screen.h"

#include "core/providers/app_shell_providers.h"
#include "core/providers/arm_state_providers.h"
#include "core/screens/discovery/discovery_page_parts.h"
#include "core/theme/lumaveril_theme.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_facet_factories.h"
#include "core/widgets/arm_3d/arm_control_workspace.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_dot_matrix_clock.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_slider.h"
#include "core/widgets/lumaveril/lumaveril_spinner.h"
#include "core/widgets/lumaveril/lumaveril_status_pill.h"
#include "core/widgets/lumaveril/lumaveril_switch.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "core/widgets/shell/control_app_shell_icons.h"
#include "core/widgets/shell/diagnostic_snack_bar.h"
#include "core/widgets/shell/operation_preflight_dialog.h"
#include "core/widgets/shell/page_navigator.h"
#include "platform/async/detach.h"
#include "platform/providers/provider_scope.h"
#include "platform/providers/providers.h"

#include <QAbstractButton>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

const QString kTeachingNoticeFamily = QStringLiteral("teaching.notice");

QWidget* transparentTeachingColumn(QWidget* parent = nullptr) {
  auto* column = new QWidget(parent);
  column->setProperty("lumaverilShadowPassThrough", true);
  return column;
}

// There is no `default`, so compilers that check enum switches can point out a tone added later.
// Until it is handled, such a tone is shown as neutral.
LumaverilTone toneOf(core::TeachingNoticeTone tone) {
  switch (tone) {
    case core::TeachingNoticeTone::danger: return LumaverilTone::danger;
    case core::TeachingNoticeTone::success: return LumaverilTone::success;
    case core::TeachingNoticeTone::neutral: break;
  }
  return LumaverilTone::neutral;
}

}  // namespace

// ---- Controls of the page ----------------------------------------------------------------------

// The record and replay buttons: an icon and a label, filled with the accent colour, bordered
// in neutral colours, or outlined in the accent colour.
class TeachingActionButton : public QAbstractButton {
 public:
  enum class Icon { none, dot, stop, play, pause, spinner };
  enum class Look { accent, neutral, accentOutline };

  // The vertical policy is Fixed, so the layout takes the height from `sizeHint()`, which returns
  // `height_`. The 200 there is only a preferred width, as the button expands horizontally.
  TeachingActionButton(int height, QWidget* parent = nullptr) : QAbstractButton(parent), height_(height) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setMinimumHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // A tick only asks for a repaint, about 25 times a second; the spinner's angle comes from the
    // clock in `paintEvent`.
    spin_.setInterval(40);
    connect(&spin_, &QTimer::timeout, this, [this] { update(); });
  }

  // Called on every refresh, so it must tolerate repeated calls with the same values. The object
  // name serves as the button's key and changes with its role, for example from `teaching.record`
  // to `teaching.finish`.
  void present(const QString& key, const QString& label, Icon icon, Look look) {
    if (objectName() != key) setObjectName(key);
    setText(label);
    icon_ = icon;
    look_ = look;
    // Starting a running QTimer restarts its interval. Without the `isActive()` test, refreshes
    // arriving faster than every 40 ms would keep it from ever firing and the spinner would stand
    // still.
    if (icon == Icon::spinner && !spin_.isActive()) spin_.start();
    if (icon != Icon::spinner) spin_.stop();
    update();
  }
  Icon icon() const { return icon_; }
  Look look() const { return look_; }
  QSize sizeHint() const override { return QSize(200, height_); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& t = lvTokens(this);
    // The half-pixel inset keeps the 1 px border, which is centred on the outline, inside the
    // widget. At a height of 40 the outline runs from 0.5 to 39.5.
    QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = t.controlFill;
    QColor border = t.border;
    QColor ink = t.textPrimary;
    // The colours set above are the neutral look. The outlined look keeps the neutral fill and
    // changes only border and ink.
    if (look_ == Look::accent) {
      fill = t.accent;
      border = t.accent;
      ink = t.onActionFill;
    } else if (look_ == Look::accentOutline) {
      border = t.accent;
      ink = t.accent;
    }
    // Scales the existing alpha instead of setting it, so a fill that is already translucent stays
    // fainter than an opaque one: 0.2 becomes 0.09, and 1.0 becomes 0.45.
    if (!isEnabled()) {
      fill.setAlphaF(fill.alphaF() * 0.45);
      border.setAlphaF(border.alphaF() * 0.45);
      ink.setAlphaF(ink.alphaF() * 0.45);
    }
    p.setPen(QPen(border, 1));
    p.setBrush(fill);
    p.drawRoundedRect(box, 12, 12);
    const QFont font = lumaverilFont(13.5, QFont::DemiBold);
    const double textWidth = QFontMetricsF(font).horizontalAdvance(text());
    // Icon, gap and text are centred as one group. In a button 200 wide with text 60 wide, the
    // icon starts at (200 - 60 - 14 - 8) / 2 = 59 and the text at 81. Without an icon both extras
    // are 0 and the text alone is centred.
    const double iconSize = icon_ == Icon::none ? 0 : 14;
    const double gap = icon_ == Icon::none ? 0 : 8;
    const double left = (width() - textWidth - iconSize - gap) / 2;
    const QRectF iconBox(left, (height() - iconSize) / 2, iconSize, iconSize);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    switch (icon_) {
      case Icon::dot: p.drawEllipse(iconBox.adjusted(2, 2, -2, -2)); break;
      case Icon::stop: p.drawRoundedRect(iconBox.adjusted(2, 2, -2, -2), 2, 2); break;
      case Icon::play: {
        QPainterPath path;
        path.moveTo(iconBox.left() + 3, iconBox.top() + 1);
        path.lineTo(iconBox.right() - 1, iconBox.center().y());
        path.lineTo(iconBox.left() + 3, iconBox.bottom() - 1);
        path.closeSubpath();
        p.drawPath(path);
        break;
      }
      case Icon::pause:
        // The bars mirror each other in the 14 px box: one spans 2.5 to 5.7, the other 8.3 to
        // 11.5. This relies on `QRectF::right()` being left plus width, which is not so for the
        // integer QRect.
        p.drawRect(QRectF(iconBox.left() + 2.5, iconBox.top() + 1.5, 3.2, iconBox.height() - 3));
        p.drawRect(QRectF(iconBox.right() - 5.7, iconBox.top() + 1.5, 3.2, iconBox.height() - 3));
        break;
      case Icon::spinner: {
        // One turn takes 880 ms; 220 ms into a turn the value is 0.25. Since it comes from the
        // wall clock, a late timer tick makes the motion coarser but not slower.
        const double value = std::fmod(static_cast<double>(QDateTime::currentMSecsSinceEpoch() % 880) / 880.0, 1.0);
        QColor track = ink;
        track.setAlphaF(0.25);
        LumaverilSpinner::paintSpinner(p, iconBox, ink, track, 2.0, value);
        break;
      }
      case Icon::none: break;
    }
    p.setPen(ink);
    p.setFont(font);
    // The 2 px of extra width leave room for rounding, so that the last glyph isn't cut off.
    p.drawText(QRectF(left + iconSize + gap, 0, textWidth + 2, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
  }

 private:
  int height_;
  Icon icon_ = Icon::none;
  Look look_ = Look::neutral;
  QTimer spin_;
};

namespace {

// "导入" / "导出": a small bordered text button that shrinks a little while pressed.
class HeaderToolButton : public QAbstractButton {
 public:
  explicit HeaderToolButton(const QString& label, QWidget* parent = nullptr) : QAbstractButton(parent) {
    setText(label);
    setCursor(Qt::PointingHandCursor);
  }
  // Adds 10 px on each side of the text. The font must stay the same as in `paintEvent`, or the
  // measured width no longer fits what is drawn.
  QSize sizeHint() const override {
    const QFont font = lumaverilFont(11.5, QFont::Medium);
    return QSize(static_cast<int>(QFontMetricsF(font).horizontalAdvance(text())) + 20, 26);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& t = lvTokens(this);
    const double scale = isDown() ? 0.95 : 1.0;
    // Moves the origin to the centre, scales and moves it back, so the button shrinks towards its
    // middle. A button 60 wide that is pressed loses 1.5 px on each side; scaling alone would pull
    // it to the top left.
    p.translate(width() / 2.0, height() / 2.0);
    p.scale(scale, scale);
    p.translate(-width() / 2.0, -height() / 2.0);
    p.setPen(QPen(t.border, 1));
    p.setBrush(t.controlFill);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.setPen(t.textPrimary);
    p.setFont(lumaverilFont(11.5, QFont::Medium));
    p.drawText(rect(), Qt::AlignCenter, text());
  }
};

// The back chevron.
class BackChevron : public QAbstractButton {
 public:
  explicit BackChevron(QWidget* parent = nullptr) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("teaching.back"));
    setToolTip(QStringLiteral("返回"));
    setCursor(Qt::PointingHandCursor);
    // The size is fixed because the chevron is painted with absolute coordinates inside a 28 by 28
    // box.
    setFixedSize(28, 28);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(lvTokens(this).textPrimary, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath path;
    path.moveTo(17, 7);
    path.lineTo(10, 14);
    path.lineTo(17, 21);
    p.drawPath(path);
  }
};

// One library entry: the selection bar, the name, the point count, a check mark when selected
// and the delete button.
class LibraryRow : public QAbstractButton {
 public:
  // Each row is a snapshot: name, count and selection are set once and never updated.
  // `rebuildLibrary()` makes new rows when any of them changes.
  LibraryRow(const QString& name, int points, bool selected, std::function<void()> onDelete, QWidget* parent = nullptr)
      : QAbstractButton(parent), name_(name), points_(points), selected_(selected) {
    setObjectName(QStringLiteral("teaching.item.") + name);
    // What it shows, for assistive tools and the UI snapshot (it paints its texts itself).
    setAccessibleName(name + QLatin1Char(' ') + pointsText());
    // A tappable tile that is selected or not (the snapshot reports which).
    setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::listTile);
    setProperty("tappable", true);
    setProperty("selected", selected);
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(52);
    // The delete button is a child that handles its own mouse presses, so a click on the bin
    // doesn't also click the row and select it.
    auto* remove = new DeleteButton(this);
    remove->setObjectName(QStringLiteral("teaching.delete.") + name);
    remove->setToolTip(QStringLiteral("删除"));
    // The callback is stored by value and can lead to the library being rebuilt while this button
    // is still emitting its signal. For that reason old rows are released with `deleteLater()`.
    QObject::connect(remove, &QAbstractButton::clicked, this, [onDelete] { onDelete(); });
    remove_ = remove;
  }
  bool selected() const { return selected_; }
  QString pointsText() const { return QString::number(points_) + QStringLiteral(" 个轨迹点"); }

 protected:
  // Keeps the 28 px button 6 px from the right edge and centred vertically: in the 52 px row its
  // top is at 12.
  void resizeEvent(QResizeEvent*) override { remove_->setGeometry(width() - 34, (height() - 28) / 2, 28, 28); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& t = lvTokens(this);
    if (selected_) {
      p.setPen(Qt::NoPen);
      p.setBrush(t.isDark() ? QColor(255, 255, 255, 31) : QColor(0, 0, 0, 20));
      p.drawRoundedRect(QRectF(rect()), 10, 10);
      p.setBrush(t.accent);
      p.drawRoundedRect(QRectF(4, (height() - 24) / 2.0, 3, 24), 1.5, 1.5);
    }
    // The right limit for the texts: 40 px are reserved for the delete button and another 20 for
    // the check mark. A selected row 236 wide gives 176, so the name gets 162 px, and the check
    // mark drawn from x = 180 to 191 fits before the button at 202.
    const double right = width() - 40 - (selected_ ? 20 : 0);
    const QFont nameFont = lumaverilFont(13.5, selected_ ? QFont::DemiBold : QFont::Medium);
    p.setFont(nameFont);
    p.setPen(t.textPrimary);
    // Only the painted name is shortened; the accessible name and the object name carry it in
    // full.
    const QString shown = QFontMetricsF(nameFont).elidedText(name_, Qt::ElideRight, right - 14);
    p.drawText(QRectF(14, 7, right - 14, 20), Qt::AlignLeft | Qt::AlignVCenter, shown);
    // Secondary, not muted: the count stays legible on the glass in both themes.
    p.setFont(lumaverilMonoStyle(t.textSecondary, 11.5).font);
    p.setPen(t.textSecondary);
    p.drawText(QRectF(14, 27, right - 14, 18), Qt::AlignLeft | Qt::AlignVCenter, pointsText());
    if (selected_) {
      p.setPen(QPen(t.accent, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      QPainterPath check;
      const double x = width() - 56;
      const double y = height() / 2.0;
      check.moveTo(x, y);
      check.lineTo(x + 4, y + 4);
      check.lineTo(x + 11, y - 4);
      p.drawPath(check);
    }
  }

 private:
  // Declared below its use in the constructor, which C++ allows because member function bodies are
  // compiled as if the class were complete. Its drawing uses absolute coordinates and depends on
  // the 28 by 28 geometry that `resizeEvent` gives it.
  class DeleteButton : public QAbstractButton {
   public:
    using QAbstractButton::QAbstractButton;

   protected:
    void paintEvent(QPaintEvent*) override {
      QPainter p(this);
      p.setRenderHint(QPainter::Antialiasing);
      const QColor ink = underMouse() ? lvTokens(this).danger : lvTokens(this).textMuted;
      p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      // A bin: lid, body and two lines.
      p.drawLine(QPointF(8, 9), QPointF(20, 9));
      p.drawLine(QPointF(12, 9), QPointF(12.5, 7));
      p.drawLine(QPointF(12.5, 7), QPointF(15.5, 7));
      p.drawLine(QPointF(15.5, 7), QPointF(16, 9));
      p.drawRoundedRect(QRectF(9.5, 9.5, 9, 11), 1.5, 1.5);
      p.drawLine(QPointF(12.5, 12), QPointF(12.5, 18));
      p.drawLine(QPointF(15.5, 12), QPointF(15.5, 18));
    }
  };

  QString name_;
  int points_;
  bool selected_;
  QAbstractButton* remove_ = nullptr;
};

// A waveform, the empty library's picture.
class WaveformIcon : public QWidget {
 public:
  explicit WaveformIcon(QWidget* parent = nullptr) : QWidget(parent) { setFixedSize(40, 40); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintShellGlyph(p, ShellGlyph::waveform, QRectF(rect()), lvTokens(this).textMuted);
  }
};

}  // namespace

// ---- Metrics -------------------------------------------------------------------------------------

TeachingWorkspaceMetrics teachingWorkspaceMetrics(QSizeF size, double windowTopPadding) {
  TeachingWorkspaceMetrics m;
  const double w = size.width();
  const double h = size.height();
  // Wide needs both width and height, while compact looks at the width alone. A page of 1300 by
  // 700 is therefore normal, and one of 900 by 900 is compact.
  m.sizeClass = (w >= 1220 && h >= 760) ? TeachingSizeClass::wide
                : w < 980                ? TeachingSizeClass::compact
                                         : TeachingSizeClass::normal;
  const bool wide = m.sizeClass == TeachingSizeClass::wide;
  const double panel = m.sizeClass == TeachingSizeClass::compact ? 248 : wide ? 292 : 268;
  m.leftPanelWidth = panel;
  m.rightPanelWidth = panel;
  m.margin = wide ? 20 : 16;
  // The window's top padding comes on top of the page's own margin: with a padding of 28, the wide
  // layout starts its panels at 48.
  m.topInset = windowTopPadding + (wide ? 20 : 14);
  m.bottomInset = m.sizeClass == TeachingSizeClass::compact ? 82 : wide ? 106 : 94;
  // The cap wins over the 300 minimum when the page is too short for both.
  m.libraryMaxHeight = std::clamp(h - m.topInset - m.bottomInset - 12, 240.0, 740.0);
  // In the normal class without top padding, a height of 400 leaves 400 - 14 - 94 - 12 = 280, so
  // the minimum drops from 300 to 280. A height of 300 leaves 180, which the clamp raises to 240.
  // The minimum thus never exceeds the maximum.
  m.libraryMinHeight = std::min(300.0, m.libraryMaxHeight);
  return m;
}

// ---- Page ----------------------------------------------------------------------------------------

TrajectoryTeachingScreen::TrajectoryTeachingScreen(QWidget* parent)
    : TrajectoryTeachingScreen(platform::rootContainer(), parent) {}

// `liveView` false puts an empty backdrop in place of the 3D view. `view_` then stays unset, and
// the code that uses it has to check for that.
TrajectoryTeachingScreen::TrajectoryTeachingScreen(platform::ProviderContainer& container, QWidget* parent,
                                                   bool liveView)
    : ShellPage(parent), container_(container), state_(new core::TrajectoryTeachingScreenState(container, this)) {
  setObjectName(QStringLiteral("screen.teaching"));
  // The state's callbacks hold this guarded pointer instead of `this`, because they can be called
  // from asynchronous work that finishes after the page is gone.
  QPointer<TrajectoryTeachingScreen> self(this);
  state_->isRouteActive = [self] { return self && PageNavigator::isRouteCurrent(self); };
  state_->onNotice = [self](const core::TrajectoryTeachingScreenState::Notice& notice) {
    if (self) self->_showShortSnackBar(notice.message, notice.durationMs);
  };
  state_->onPreflight = [self](const core::OperationPreflightBlocker& blocker) {
    if (!self) return;
    platform::detach(showOperationPreflightDialog(self, core::appShellCommandWriter(self->container_), blocker),
                     QStringLiteral("teaching page preflight"));
  };
  state_->onSaveDialog = [self] {
    if (self) platform::detach(self->_showSaveTrajectoryDialog(), QStringLiteral("teaching page save dialog"));
  };
  // There may be no view to clear: the page can run with the plain backdrop.
  state_->onClearTrajectory = [self] {
    if (self && self->view_) core::clearTrajectory(*self->view_);
  };
  state_->dialogParent = [self]() -> QWidget* { return self; };
  // One signal covers all changes of the state; `refresh()` doesn't need to know which value
  // moved.
  connect(state_, &core::TrajectoryTeachingScreenState::changed, this, [this] { refresh(); });
  // The clock's ink follows the theme (it is set from the tokens, not a role).
  connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, this, [this] { refresh(); });
  // The order matters. The widgets exist first, then the state is attached and started, and only
  // then are sizes and contents set, so the first layout and refresh find both sides ready.
  buildWorkspace(liveView);
  state_->setAttached(true);
  state_->start();
  layoutWorkspace();
  refresh();
}

TrajectoryTeachingScreen::~TrajectoryTeachingScreen() {
  // The state is a child object of the page and is deleted by QObject only after this body has
  // run. Detaching and disposing it here ends its work while the page's members still exist.
  state_->setAttached(false);
  state_->dispose();
}

core::Arm3DView* TrajectoryTeachingScreen::view() const { return view_; }

// Computed from the current size on each call rather than stored, so callers can't get values from
// before a resize.
TeachingWorkspaceMetrics TrajectoryTeachingScreen::workspaceMetrics() const {
  return teachingWorkspaceMetrics(QSizeF(size()), safeAreaInsets().top());
}

// The button is created without a parent and gets one when the caller puts it into a layout that
// belongs to a widget.
QAbstractButton* TrajectoryTeachingScreen::_buildHeaderToolButton(const QString& key, const QString& label,
                                                                  std::function<void()> action) {
  auto* button = new HeaderToolButton(label);
  button->setObjectName(key);
  connect(button, &QAbstractButton::clicked, this, [action] { action(); });
  return button;
}

void TrajectoryTeachingScreen::buildWorkspace(bool liveView) {
  // The click handlers capture guarded pointers, to the state for its actions and to the page for
  // dialogs and leaving.
  QPointer<core::TrajectoryTeachingScreenState> state(state_);
  QPointer<TrajectoryTeachingScreen> self(this);

  // Left panel: the teaching controls.
  auto* left = transparentTeachingColumn();
  auto* column = new QVBoxLayout(left);
  // Kept as a member because `fitClock()` later swaps the clock inside this layout.
  leftColumn_ = column;
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  auto* header = new QHBoxLayout();
  header->setSpacing(6);
  back_ = new BackChevron();
  connect(back_, &QAbstractButton::clicked, this, [self] {
    if (self) platform::detach(self->_leavePage(), QStringLiteral("teaching page back"));
  });
  header->addWidget(back_);
  auto* title = new LumaverilLabel(QStringLiteral("轨迹示教"), lumaverilFont(17, QFont::DemiBold), LumaverilLabel::primary());
  title->setObjectName(QStringLiteral("teaching.title"));
  header->addWidget(title, 1);
  badge_ = new LumaverilLabel(QStringLiteral("0 pts"), lumaverilMonoStyle(QColor(), 12).font, LumaverilLabel::secondary());
  badge_->setObjectName(QStringLiteral("teaching.points"));
  header->addWidget(badge_);
  column->addLayout(header);

  // Starts with a zero duration at full dot size. `fitClock()` replaces the widget with a smaller
  // one when the panel is too narrow.
  clock_ = new LumaverilDotMatrixClock(core::formatTeachingDuration(std::chrono::milliseconds(0)), 4.5, 1.8,
                                       lvTokens(this).textPrimary);
  clock_->setObjectName(QStringLiteral("teaching.clock"));
  column->addWidget(clock_, 0, Qt::AlignHCenter);

  // One button starts and stops. A press while the arm is still entering zero gravity also goes to
  // the stop path, so a start can be called off.
  recordButton_ = new TeachingActionButton(42);
  connect(recordButton_, &QAbstractButton::clicked, this, [state] {
    if (!state) return;
    if (state->recording() || state->teachingStarting()) {
      platform::detach(state->_stopTeaching(), QStringLiteral("teaching page stop"));
    } else {
      platform::detach(state->_startTeaching(), QStringLiteral("teaching page start"));
    }
  });
  column->addWidget(recordButton_);
  // While a recording that the arm's link ended has left the arm in zero gravity.
  gravityNotice_ = new LumaverilParagraph(
      QStringLiteral("机械臂仍处于零重力模式，请扶稳机械臂；连接恢复后将自动退出零重力模式。"), lumaverilFont(12.5, QFont::Medium),
      [](const LumaverilThemeTokens& t) { return t.danger; }, 1.4);
  gravityNotice_->setObjectName(QStringLiteral("teaching.gravity-notice"));
  gravityNotice_->hide();
  column->addWidget(gravityNotice_);

  // `anyReplayPhase()` covers more than the playback: while the arm is still moving to the start
  // point, a press already means stop.
  replayButton_ = new TeachingActionButton(40);
  connect(replayButton_, &QAbstractButton::clicked, this, [state] {
    if (!state) return;
    if (state->anyReplayPhase()) {
      platform::detach(state->_stopReplay(), QStringLiteral("teaching page replay stop"));
    } else {
      platform::detach(state->_startReplay(), QStringLiteral("teaching page replay"));
    }
  });
  column->addWidget(replayButton_);
  replayHint_ = new LumaverilParagraph(QString(), lumaverilFont(12), LumaverilLabel::secondary(), 1.4);
  replayHint_->setObjectName(QStringLiteral("teaching.replay-hint"));
  column->addWidget(replayHint_);

  auto* speedRow = new QHBoxLayout();
  speedRow->addWidget(new LumaverilLabel(QStringLiteral("重播速度"), lumaverilFont(13, QFont::Medium), LumaverilLabel::secondary()), 1);
  speedValue_ = new LumaverilLabel(QString(), lumaverilMonoStyle(QColor(), 13).font, LumaverilLabel::primary());
  speedValue_->setObjectName(QStringLiteral("teaching.speed-value"));
  speedRow->addWidget(speedValue_);
  column->addLayout(speedRow);
  speedSlider_ = new LumaverilSlider();
  speedSlider_->setObjectName(QStringLiteral("teaching.speed"));
  // Eleven steps stand for speeds from 0.5 to 1.0: step 0 is 0.5, step 5 is 0.75 and step 10 is
  // 1.0. The initial value is set before the signal is connected, so building the page doesn't
  // call `setReplaySpeed`.
  speedSlider_->setRange(0, 10);
  speedSlider_->setValue(10);
  connect(speedSlider_, &QSlider::valueChanged, this, [state](int step) {
    if (state) state->setReplaySpeed(0.5 + 0.05 * step);
  });
  column->addWidget(speedSlider_);

  auto* loopRow = new QHBoxLayout();
  loopRow->addWidget(new LumaverilLabel(QStringLiteral("循环播放"), lumaverilFont(13, QFont::Medium), LumaverilLabel::secondary()), 1);
  loopSwitch_ = new LumaverilSwitch();
  loopSwitch_->setObjectName(QStringLiteral("teaching.loop"));
  loopSwitch_->setAccessibleName(QStringLiteral("循环播放"));
  // `toggled` also fires when the switch is set from code, which is why `refresh()` blocks its
  // signals while it syncs the value.
  connect(loopSwitch_, &QAbstractButton::toggled, this, [state](bool on) {
    if (state) state->setLoopReplay(on);
  });
  loopRow->addWidget(loopSwitch_);
  column->addLayout(loopRow);

  LumaverilGlassSurface::Options leftOptions;
  leftOptions.padding = QMargins(16, 14, 16, 16);
  leftOptions.sceneObstacle = true;
  leftPanel_ = new LumaverilGlassSurface(left, leftOptions);
  leftPanel_->setObjectName(QStringLiteral("teaching.left-panel"));

  // Right panel: the library.
  auto* right = transparentTeachingColumn();
  auto* rightColumn = new QVBoxLayout(right);
  rightColumn->setContentsMargins(0, 0, 0, 0);
  rightColumn->setSpacing(10);
  auto* libraryHeader = new QHBoxLayout();
  libraryHeader->setSpacing(6);
  auto* libraryTitle =
      new LumaverilLabel(QStringLiteral("已保存轨迹"), lumaverilFont(14, QFont::DemiBold), LumaverilLabel::primary());
  libraryTitle->setObjectName(QStringLiteral("teaching.library-title"));
  libraryHeader->addWidget(libraryTitle, 1);
  libraryHeader->addWidget(_buildHeaderToolButton(QStringLiteral("teaching.import"), QStringLiteral("导入"), [state] {
    if (state) platform::detach(state->_importTrajectory(), QStringLiteral("teaching page import"));
  }));
  libraryHeader->addWidget(_buildHeaderToolButton(QStringLiteral("teaching.export"), QStringLiteral("导出"), [state] {
    if (state) platform::detach(state->_exportSelectedTrajectory(), QStringLiteral("teaching page export"));
  }));
  rightColumn->addLayout(libraryHeader);
  // A recording whose save dialog was cancelled can still be saved (while it is not saved, leaving
  // asks): the whole width under the header, which has no room for a third button beside the
  // title in the narrowest panel.
  saveRecordingButton_ = _buildHeaderToolButton(QStringLiteral("teaching.save-recording"), QStringLiteral("保存录制"), [self] {
    if (self) platform::detach(self->_showSaveTrajectoryDialog(), QStringLiteral("teaching page save dialog"));
  });
  saveRecordingButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  rightColumn->addWidget(saveRecordingButton_);
  auto* divider = new QWidget();
  divider->setFixedHeight(1);
  // A plain QWidget doesn't paint its palette's window colour unless auto-fill is on; without it
  // the divider would be invisible.
  divider->setAutoFillBackground(true);
  QPalette dividerPalette = divider->palette();
  dividerPalette.setColor(QPalette::Window, lvTokens(this).border);
  divider->setPalette(dividerPalette);
  rightColumn->addWidget(divider);
  // Only the rows in this list are replaced when the library changes; the list widget and the
  // scroll area around it stay.
  libraryList_ = transparentTeachingColumn();
  libraryRows_ = new QVBoxLayout(libraryList_);
  libraryRows_->setContentsMargins(0, 0, 0, 0);
  libraryRows_->setSpacing(4);
  auto* scroll = transparentScroll(QStringLiteral("teaching.library-scroll"), libraryList_);
  // `QScrollArea::setWidget` switches auto-fill on for its content, so this has to come after the
  // list was put into the scroll area. Otherwise an opaque background would cover the glass.
  libraryList_->setAutoFillBackground(false);
  rightColumn->addWidget(scroll, 1);
  LumaverilGlassSurface::Options rightOptions;
  rightOptions.padding = QMargins(16, 14, 16, 14);
  rightOptions.sceneObstacle = true;
  rightPanel_ = new LumaverilGlassSurface(right, rightOptions);
  rightPanel_->setObjectName(QStringLiteral("teaching.right-panel"));

  // The scene fills the workspace behind the panels.
  const TeachingWorkspaceMetrics m = workspaceMetrics();
  ArmControlWorkspace::Options options;
  // The workspace calls this with the insets that the panels take from the scene. They are
  // remembered here, and later changes arrive through `sceneInsetsChanged` below.
  options.sceneBuilder = [self, liveView](const QMarginsF& insets) -> QWidget* {
    if (!self) return nullptr;
    self->sceneInsets_ = insets;
    // The backdrop carries the same object name as the real view, so a lookup by name finds a
    // scene in both modes.
    if (!liveView) {
      auto* backdrop = new QWidget();
      backdrop->setObjectName(QStringLiteral("teaching.scene"));
      return backdrop;
    }
    core::Arm3DViewParams params;
    params.showGizmo = false;
    params.gizmoEnabled = true;
    params.showTrajectory = true;
    params.showVrFrame = false;
    params.composeStage = true;
    params.overlayInsets = insets;
    params.container = &self->container_;
    auto* view = new core::Arm3DView(params);
    view->setObjectName(QStringLiteral("teaching.scene"));
    self->view_ = view;
    return view;
  };
  // The panels are built before the workspace because they are handed over in its options.
  options.leftPanel = leftPanel_;
  options.rightPanel = rightPanel_;
  options.stretchRightPanel = false;
  options.setMetrics(m);
  auto* workspace = new ArmControlWorkspace(std::move(options), this);
  workspace->setObjectName(QStringLiteral("teaching.workspace"));
  connect(workspace, &ArmControlWorkspace::sceneInsetsChanged, this, [this](const QMarginsF& insets) {
    sceneInsets_ = insets;
    // The insets are compared first, so an unchanged value doesn't push parameters into the 3D
    // view again. `setParams` takes the whole set, hence the copy with one field changed.
    if (view_ && view_->params().overlayInsets != insets) {
      core::Arm3DViewParams params = view_->params();
      params.overlayInsets = insets;
      view_->setParams(params);
    }
  });
  // Assigned last on purpose: `refresh()` and `layoutWorkspace()` return at once while this is
  // null, so calls that arrive during construction don't touch half-built widgets.
  workspace_ = workspace;
}

void TrajectoryTeachingScreen::resizeEvent(QResizeEvent* event) {
  ShellPage::resizeEvent(event);
  layoutWorkspace();
}

void TrajectoryTeachingScreen::safeAreaChanged() { layoutWorkspace(); }

void TrajectoryTeachingScreen::showEvent(QShowEvent* event) {
  ShellPage::showEvent(event);
  refresh();  // the back chevron follows the route the page stands on now
}

void TrajectoryTeachingScreen::fitClock() {
  // The 32 is the left panel's horizontal padding, 16 on each side as set in `buildWorkspace()`;
  // change both together. The panel widths 248, 268 and 292 leave 216, 236 and 260 for the clock.
  const double available = workspaceMetrics().leftPanelWidth - 32;  // the panel's padding
  // Measured on a zero duration at full dot size, not on the clock now shown, so the result
  // doesn't depend on an earlier scaling.
  const double needed = LumaverilDotMatrixClock::boxSize(core::formatTeachingDuration(std::chrono::milliseconds(0)), 4.5, 1.8).width();
  // The clock shrinks but never grows. If it needed 270 px and 236 were available, the scale would
  // be about 0.87.
  const double scale = std::min(1.0, available / needed);
  // The panel width changes only with the size class, so most resizes give the same scale and
  // leave the clock alone.
  if (std::abs(scale - clockScale_) < 1e-6) return;
  clockScale_ = scale;
  // A new clock is built with the scaled dot sizes. Text, colour and object name are copied from
  // the old one, which therefore must not be deleted before this.
  auto* clock = new LumaverilDotMatrixClock(clock_->text(), 4.5 * scale, 1.8 * scale, clock_->color());
  clock->setObjectName(clock_->objectName());
  delete leftColumn_->replaceWidget(clock_, clock);  // the old clock's layout item is ours to delete
  leftColumn_->setAlignment(clock, Qt::AlignHCenter);
  delete clock_;
  clock_ = clock;
}

void TrajectoryTeachingScreen::layoutWorkspace() {
  if (!workspace_) return;
  const TeachingWorkspaceMetrics m = workspaceMetrics();
  fitClock();
  // The metrics keep the minimum at or below the maximum, so these two limits can't contradict
  // each other.
  rightPanel_->setMinimumHeight(static_cast<int>(m.libraryMinHeight));
  rightPanel_->setMaximumHeight(static_cast<int>(m.libraryMaxHeight));
  workspace_->setMetrics(m);
  // The workspace is placed by hand to cover the page, so each resize and each change of the safe
  // area has to come through here.
  workspace_->setGeometry(rect());
}

// Sets the widgets from the state and the library as they are now, without regard to what was
// shown before. It can be called at any time and any number of times; only the library rows are
// compared first, in `rebuildLibrary()`.
void TrajectoryTeachingScreen::refresh() {
  if (!workspace_) return;
  const core::TrajectoryTeachingScreenState& s = *state_;
  const bool connected = container_.read(core::activeCommunicatorProvider) != nullptr;
  const std::vector<core::JointTrajectoryEntry> library = container_.read(core::savedTrajectoriesProvider);
  const bool recording = s.recording();
  const bool starting = s.teachingStarting();
  const bool stopping = s.teachingStopping();
  const std::optional<int> selected = s.selectedIndex();
  // The selected index is checked against the list as it is now, because both come from different
  // sources. The element accesses below depend on this check.
  const bool hasSelection = selected && *selected >= 0 && *selected < static_cast<int>(library.size());
  const auto& t = lvTokens(this);

  back_->setVisible(PageNavigator::canPopRoute(this));
  saveRecordingButton_->setVisible(s.hasUnsavedRecording() && !recording && !starting && !stopping);
  int points = 0;
  // While recording, the badge counts the frames captured so far; otherwise it shows the selected
  // trajectory's points. No selection, or an entry without points, gives 0.
  if (recording) {
    points = static_cast<int>(s.recordedFrames().size());
  } else if (hasSelection && library[static_cast<std::size_t>(*selected)].points) {
    points = static_cast<int>(library[static_cast<std::size_t>(*selected)].points->size());
  }
  badge_->setText(QString::number(points) + QStringLiteral(" pts"));
  clock_->setText(core::formatTeachingDuration(s.elapsed()));
  // The accent of the light theme is too pale for text on its glass: a deeper shade of it.
  clock_->setColor(recording ? (t.isDark() ? t.accent : t.accent.darker(135)) : t.textPrimary);
  leftPanel_->setBorderColor(recording ? std::optional<QColor>(QColor::fromRgbF(t.accent.redF(), t.accent.greenF(),
                                                                                t.accent.blueF(), 0.8))
                                       : std::nullopt);

  using Icon = TeachingActionButton::Icon;
  using Look = TeachingActionButton::Look;
  const QString recordKey = (recording || starting || stopping) ? QStringLiteral("teaching.finish") : QStringLiteral("teaching.record");
  const Look recordLook = (recording || starting) ? Look::accent : Look::neutral;
  // Stopping is tested first and recording last, so a transition label wins if the recording flag
  // is still set while the arm is being stopped.
  if (stopping) {
    recordButton_->present(recordKey, QStringLiteral("停止中..."), Icon::spinner, recordLook);
  } else if (starting) {
    recordButton_->present(recordKey, QStringLiteral("进入零重力中..."), Icon::none, recordLook);
  } else if (recording) {
    recordButton_->present(recordKey, QStringLiteral("结束示教"), Icon::stop, recordLook);
  } else {
    recordButton_->present(recordKey, QStringLiteral("开始示教"), Icon::dot, recordLook);
  }
  // Stays enabled while starting, so that the press which calls off the start is possible. It is
  // disabled while a stop is pending and during a replay.
  recordButton_->setEnabled(connected && !stopping && !s.anyReplayPhase());
  gravityNotice_->setVisible(s.zeroGravityLeftOn());

  const QString replayKey = s.anyReplayPhase() ? QStringLiteral("teaching.stop") : QStringLiteral("teaching.replay");
  // The key is the same for all replay phases; label, icon and hint tell them apart. The move to
  // the start point and the pending stop are tested before the playback itself, so they take
  // precedence.
  if (s.replayStarting()) {
    replayButton_->present(replayKey, QStringLiteral("前往起点中..."), Icon::spinner, Look::neutral);
    replayHint_->setText(QStringLiteral("正在移至起点，到位后自动重播。"));
  } else if (s.replayStopping()) {
    replayButton_->present(replayKey, QStringLiteral("停止中..."), Icon::spinner, Look::neutral);
    replayHint_->setText(QStringLiteral("正在等待设备确认停止…"));
  } else if (s.replaying()) {
    replayButton_->present(replayKey, QStringLiteral("停止重播"), Icon::pause, Look::accentOutline);
    replayHint_->setText(QStringLiteral("轨迹回放中，点击可随时停止。"));
  } else {
    replayButton_->present(replayKey, QStringLiteral("开始重播"), Icon::play, Look::neutral);
    replayHint_->setText(QStringLiteral("先移至起点，随后自动重播。"));
  }
  replayButton_->setEnabled(connected && !recording && !starting && !stopping && hasSelection);

  const QString speedText = QString::number(s.replaySpeed(), 'f', 1) + QStringLiteral("×");
  speedValue_->setText(speedText);
  speedSlider_->setToolTip(speedText);
  // Speed and loop are locked from the move to the start point until the replay has ended, so they
  // can't change under a running replay.
  speedSlider_->setEnabled(!s.anyReplayPhase());
  loopSwitch_->setEnabled(!s.anyReplayPhase());
  // `setChecked` would emit `toggled` and call `setLoopReplay` again from inside this refresh, so
  // the signals are blocked while the switch follows the state. The repaint is requested
  // explicitly.
  if (loopSwitch_->isChecked() != s.loopReplay()) {
    const QSignalBlocker quiet(loopSwitch_);
    loopSwitch_->setChecked(s.loopReplay());
    loopSwitch_->update();
  }
  rebuildLibrary();
}

// Builds a text from everything the rows show and compares it with the last one. With the second
// of two trajectories selected in the dark theme it reads `1`, then `a`, tab, `120` on a line,
// then `b`, tab, `80` and `d`. The theme letter makes a switch of theme rebuild the rows too.
void TrajectoryTeachingScreen::rebuildLibrary() {
  const std::vector<core::JointTrajectoryEntry> library = container_.read(core::savedTrajectoriesProvider);
  const std::optional<int> selected = state_->selectedIndex();
  QString shown = selected ? QString::number(*selected) : QStringLiteral("-");
  for (const core::JointTrajectoryEntry& entry : library) {
    shown += QLatin1Char('\n') + entry.name + QLatin1Char('\t') + QString::number(entry.points ? entry.points->size() : 0);
  }
  shown += lvTokens(this).isDark() ? QStringLiteral("d") : QStringLiteral("l");
  // `refresh()` runs on every state change, also during a recording. Returning here keeps the
  // existing rows, so a press on one isn't lost because the row was replaced under the pointer.
  if (shown == libraryShown_) return;
  libraryShown_ = shown;
  // Old rows go on a later turn (a row's own delete button may be running): their keys go now.
  while (QLayoutItem* item = libraryRows_->takeAt(0)) {
    // The stretch at the end of the list is an item without a widget; only the layout item is
    // deleted for it.
    if (QWidget* old = item->widget()) {
      // The old rows stay children of the list until the event loop deletes them. With their names
      // cleared, a lookup finds the new row of the same name and not the outgoing one; the delete
      // buttons inside need the same.
      old->setObjectName(QString());
      for (QWidget* child : old->findChildren<QWidget*>()) child->setObjectName(QString());
      old->hide();
      old->deleteLater();
    }
    // `takeAt` hands the item over to the caller. Deleting it doesn't delete the widget, which is
    // released separately above.
    delete item;
  }
  if (library.empty()) {
    auto* empty = transparentTeachingColumn();
    empty->setObjectName(QStringLiteral("teaching.empty"));
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->setContentsMargins(0, 24, 0, 24);
    emptyColumn->setSpacing(8);
    emptyColumn->addWidget(new WaveformIcon(), 0, Qt::AlignHCenter);
    auto* first = new LumaverilLabel(QStringLiteral("暂无保存的轨迹"), lumaverilFont(13.5, QFont::Medium), LumaverilLabel::secondary());
    first->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(first);
    auto* second = new LumaverilParagraph(QStringLiteral("点击「开始示教」录制，或「导入」已有轨迹"), lumaverilFont(12),
                                          LumaverilLabel::secondary(), 1.4);
    emptyColumn->addWidget(second);
    libraryRows_->addWidget(empty);
  } else {
    QPointer<core::TrajectoryTeachingScreenState> state(state_);
    for (int i = 0; i < static_cast<int>(library.size()); ++i) {
      const core::JointTrajectoryEntry& entry = library[static_cast<std::size_t>(i)];
      // `selected == i` compares an optional with a number, so with no selection it is false for
      // every row. The callbacks carry the row's position; deleting an entry changes the text
      // compared above, so the next refresh builds rows with new positions.
      auto* row = new LibraryRow(entry.name, entry.points ? static_cast<int>(entry.points->size()) : 0, selected == i,
                                 [state, i] {
                                   if (state) state->_deleteTrajectory(i);
                                 });
      connect(row, &QAbstractButton::clicked, this, [state, i] {
        if (state) state->selectTrajectory(i);
      });
      libraryRows_->addWidget(row);
    }
  }
  // Takes up the space left over so that a few rows stay at the top. The next rebuild removes it
  // together with the rows.
  libraryRows_->addStretch(1);
}

void TrajectoryTeachingScreen::_showShortSnackBar(const QString& message, int durationMs) {
  // Notices can arrive from work that ends after the user has moved to another page; they are
  // dropped.
  if (!state_->isActive()) return;
  // Clears what is showing first, so a new notice replaces the last one instead of waiting behind
  // it.
  LumaverilToastHost::of(this)->clear();
  LumaverilToastOptions options;
  options.tone = toneOf(core::teachingNoticeTone(message));
  options.durationMs = durationMs;
  showDiagnosticSnackBar(this, kTeachingNoticeFamily, message, lumaverilToastNoticeBuilder(this, message, options));
}

// The prompt has three outcomes: true leaves without saving, false opens the save dialog, and an
// empty value means it was dismissed. Without an unsaved recording the page is left at once.
QCoro::Task<void> TrajectoryTeachingScreen::_leavePage() {
  QPointer<TrajectoryTeachingScreen> self(this);
  // A recording not saved to the library goes with the page: leaving asks first.
  if (state_->hasUnsavedRecording()) {
    // The dialog is awaited, so the back button could be pressed again in the meantime; a second
    // press does nothing while the prompt is open.
    if (leavePromptOpen_) co_return;
    leavePromptOpen_ = true;
    const std::optional<bool> leave = co_await showLumaverilDialog<bool>(this, [](LumaverilDialogRoute& route) -> QWidget* {
      LumaverilDialogFrameOptions frame;
      frame.title = QStringLiteral("离开轨迹示教");
      frame.tone = LumaverilTone::warning;
      frame.showToneIcon = true;
      frame.body = lumaverilDialogMessage(QStringLiteral("当前录制未保存，确定离开？"));
      frame.key = QStringLiteral("teaching.unsaved-leave");
      LumaverilDialogButton::KeyOptions cancel;
      cancel.key = QStringLiteral("teaching.unsaved-leave.cancel");
      LumaverilDialogButton::IconOptions discard;
      discard.key = QStringLiteral("teaching.unsaved-leave.confirm");
      LumaverilDialogButton::PrimaryOptions save;
      save.key = QStringLiteral("teaching.unsaved-leave.save");
      frame.actions = {LumaverilDialogButton::ghost(QStringLiteral("取消"), [&route] { route.dismiss(); }, cancel),
                       LumaverilDialogButton::outlined(QStringLiteral("不保存离开"), [&route] { route.close(true); }, discard),
                       LumaverilDialogButton::primary(QStringLiteral("保存录制"), [&route] { route.close(false); }, save)};
      return new LumaverilDialogFrame(frame);
    });
    // The page may have been destroyed while the dialog was open, so this comes before the first
    // access to a member.
    if (!self) co_return;
    leavePromptOpen_ = false;
    // "保存录制": the save dialog; the page stays.
    if (leave == std::optional<bool>(false)) co_await _showSaveTrajectoryDialog();
    // An empty value differs from true as well, so a dismissed prompt keeps the page. After
    // saving, the user stays too and presses back again to leave.
    if (leave != std::optional<bool>(true)) co_return;
  }
  PageNavigator::maybePopRoute(this);
}

QCoro::Task<void> TrajectoryTeachingScreen::_showSaveTrajectoryDialog() {
  // The dialog can be asked for by the state, by the button above the library and by the leave
  // prompt. This flag keeps it to one at a time.
  if (saveDialogOpen_) co_return;
  saveDialogOpen_ = true;
  QPointer<TrajectoryTeachingScreen> self(this);
  QPointer<core::TrajectoryTeachingScreenState> state(state_);
  // Name and frame count are read before the dialog opens and captured by value, so the builder
  // needs nothing from the page.
  const QString initial = state_->defaultSaveName();
  const int frames = static_cast<int>(state_->recordedFrames().size());
  co_await showLumaverilDialog<bool>(this, [state, initial, frames](LumaverilDialogRoute& route) -> QWidget* {
    auto* body = new QWidget();
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(lumaverilDialogMessage(QStringLiteral("命名后将保存至轨迹库，可随时回放或导出。")));
    auto* caption = new LumaverilLabel(QStringLiteral("轨迹名称"), lumaverilFont(13, QFont::Medium), LumaverilLabel::secondary());
    column->addWidget(caption);
    auto* field = new QLineEdit(initial);
    field->setObjectName(QStringLiteral("teaching.name"));
    caption->setBuddy(field);
    field->setMinimumHeight(38);
    column->addWidget(field);
    auto* error = new LumaverilParagraph(QString(), lumaverilFont(12.5), [](const LumaverilThemeTokens& t) { return t.danger; }, 1.4);
    error->setObjectName(QStringLiteral("teaching.name-error"));
    error->hide();
    column->addWidget(error);
    // Focus and selection wait for the next turn of the event loop, when the field is part of the
    // dialog. With the field as context, the call is dropped if the field is gone by then.
    QTimer::singleShot(0, field, [field] {
      field->setFocus();
      field->selectAll();
    });

    LumaverilStatusPill::Options pill;
    pill.mono = true;
    LumaverilDialogFrameOptions frame;
    frame.title = QStringLiteral("保存示教轨迹");
    frame.trailing = new LumaverilStatusPill(QString::number(frames) + QStringLiteral(" pts"), pill);
    frame.tone = LumaverilTone::neutral;
    frame.maxWidth = 420;
    frame.body = body;
    LumaverilDialogButton::KeyOptions cancel;
    cancel.key = QStringLiteral("teaching.cancel");
    LumaverilDialogButton::PrimaryOptions save;
    save.key = QStringLiteral("teaching.save");
    // Shared by the Enter key and the save button, so both behave the same. It holds the route by
    // reference and the field by pointer, so it is usable only as long as the dialog lives.
    const auto submit = [state, field, error, &route] {
      if (!state) {
        route.dismiss();
        return;
      }
      // A returned text is the reason for the failure: it is shown under the field and the dialog
      // stays open for another try. An empty result means the recording was saved.
      const std::optional<QString> failure = state->saveRecording(field->text());
      if (failure) {
        error->setText(*failure);
        error->show();
        // The error line was hidden until now, so the body has grown and the dialog has to be told
        // to fit it.
        lumaverilDialogBodyChanged(error);
        return;
      }
      route.close(true);
    };
    QObject::connect(field, &QLineEdit::returnPressed, field, submit);
    frame.actions = {LumaverilDialogButton::ghost(QStringLiteral("取消"), [&route] { route.dismiss(); }, cancel),
                     LumaverilDialogButton::primary(QStringLiteral("保存"), submit, save)};
    frame.key = QStringLiteral("teaching.save-dialog");
    return new LumaverilDialogFrame(frame);
  });
  // The flag is cleared after saving and after cancelling alike, but only if the page still
  // exists: writing to it through `this` would touch a destroyed object.
  if (self) self->saveDialogOpen_ = false;
}
