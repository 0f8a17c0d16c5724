/*
 * Shows the packages known to the workstation plugin manager as a scrolling list of cards and
 * turns button presses into calls on that manager's notifier. The constructor builds the fixed
 * parts once (top bar, header, list area, spinner) and then watches the manager's provider. Each
 * state it delivers goes to render, which updates the bar and header and replaces the whole set of
 * cards. The buttons change no card themselves: they start detached notifier calls, and the result
 * is seen when a later state is rendered. Installing and updating ask for confirmation first. The
 * helpers in the unnamed namespace know nothing of the page and reach it through CardActions and
 * two label pointers.
 */
#include "core/screens/workstation/workstation_plugin_center_screen.h"

#include "core/services/workstation/workstation_plugin_manager_notifier.h"
#include "core/theme/lumaveril_theme.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_elided_label.h"
#include "core/widgets/lumaveril/lumaveril_expandable_paragraph.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_spinner.h"
#include "core/widgets/lumaveril/lumaveril_status_pill.h"
#include "core/widgets/lumaveril/lumaveril_wrap_layout.h"
#include "core/widgets/shell/control_app_shell_icons.h"
#include "core/widgets/shell/page_navigator.h"
#include "platform/async/detach.h"
#include "platform/providers/provider_listener.h"
#include "platform/providers/provider_scope.h"
#include "platform/text/utf.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

using core::WorkstationPluginManagerState;
using core::WorkstationPluginRuntimeStatus;
using core::WorkstationPluginView;

namespace {

// Lines of a package's description on its card before "展开".
constexpr int kSummaryLines = 3;

// ---- icons (drawn in the colour asked for, fitted to the box) ------------------------------------

enum class CenterGlyph { chevron, download, play, stop, restart, downloadOffline, trash, history, shield };

// Draws in unit coordinates: each glyph's points are fractions of a square centred in the box, so
// one set of numbers serves the 20-pixel header icon as well as the button icons.
void paintCenterGlyph(QPainter& p, CenterGlyph glyph, const QRectF& box, const QColor& color) {
  // The shorter side decides, so a glyph keeps its proportions in an oblong box: in a box 40 wide
  // and 20 high, s is 20 and the square starts 10 pixels from the left.
  const double s = std::min(box.width(), box.height());
  const QRectF b(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
  const auto at = [&](double x, double y) { return QPointF(b.left() + x * s, b.top() + y * s); };
  // Paired with the restore at the end, so that the pen, brush and render hint set here do not
  // leak into what the caller paints next with the same painter.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // The stroke grows with the glyph but stops thinning at 1.4: a 20-pixel square gets a 2-pixel
  // pen, while a 12-pixel one would get 1.2 and is held at 1.4.
  p.setPen(QPen(color, std::max(1.4, s * 0.1), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  QPainterPath path;
  switch (glyph) {
    case CenterGlyph::chevron:
      path.moveTo(at(0.62, 0.2));
      path.lineTo(at(0.34, 0.5));
      path.lineTo(at(0.62, 0.8));
      p.drawPath(path);
      break;
    case CenterGlyph::download:
    case CenterGlyph::downloadOffline:
      // Both download glyphs share the arrow and base line below; the offline one only adds a
      // ring, inset by 6 % so that its stroke stays closer to the inside of the box.
      if (glyph == CenterGlyph::downloadOffline) p.drawEllipse(b.adjusted(s * 0.06, s * 0.06, -s * 0.06, -s * 0.06));
      p.drawLine(at(0.5, 0.22), at(0.5, 0.62));
      path.moveTo(at(0.33, 0.47));
      path.lineTo(at(0.5, 0.64));
      path.lineTo(at(0.67, 0.47));
      p.drawPath(path);
      p.drawLine(at(0.3, 0.78), at(0.7, 0.78));
      break;
    case CenterGlyph::play:
      path.moveTo(at(0.34, 0.22));
      path.lineTo(at(0.76, 0.5));
      path.lineTo(at(0.34, 0.78));
      path.closeSubpath();
      p.setBrush(color);
      p.drawPath(path);
      break;
    case CenterGlyph::stop:
      p.setBrush(color);
      p.drawRoundedRect(QRectF(at(0.28, 0.28), at(0.72, 0.72)), s * 0.06, s * 0.06);
      break;
    case CenterGlyph::restart:
      // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. The arc
      // runs from 60° through 280° to 340°, which leaves an 80° gap at the right; the arrow head
      // below sits at the arc's 60° end.
      p.drawArc(b.adjusted(s * 0.18, s * 0.18, -s * 0.18, -s * 0.18), 60 * 16, 280 * 16);
      path.moveTo(at(0.58, 0.12));
      path.lineTo(at(0.7, 0.22));
      path.lineTo(at(0.57, 0.31));
      p.drawPath(path);
      break;
    case CenterGlyph::trash:
      p.drawLine(at(0.22, 0.28), at(0.78, 0.28));
      p.drawLine(at(0.4, 0.18), at(0.6, 0.18));
      path.moveTo(at(0.3, 0.3));
      path.lineTo(at(0.34, 0.82));
      path.lineTo(at(0.66, 0.82));
      path.lineTo(at(0.7, 0.3));
      p.drawPath(path);
      break;
    case CenterGlyph::history:
      // The negative span goes clockwise: from 200° through 300° to -100°, that is 260°. The 60°
      // gap is at the lower left, and the arrow head drawn last sits at the 200° end.
      p.drawArc(b.adjusted(s * 0.16, s * 0.16, -s * 0.16, -s * 0.16), 200 * 16, -300 * 16);
      p.drawLine(at(0.5, 0.32), at(0.5, 0.52));
      p.drawLine(at(0.5, 0.52), at(0.64, 0.6));
      path.moveTo(at(0.12, 0.44));
      path.lineTo(at(0.19, 0.58));
      path.lineTo(at(0.31, 0.48));
      p.drawPath(path);
      break;
    case CenterGlyph::shield:
      path.moveTo(at(0.5, 0.12));
      path.lineTo(at(0.8, 0.24));
      path.cubicTo(at(0.8, 0.56), at(0.68, 0.76), at(0.5, 0.88));
      path.cubicTo(at(0.32, 0.76), at(0.2, 0.56), at(0.2, 0.24));
      path.closeSubpath();
      p.drawPath(path);
      // The tick needs an empty path; without this the shield's outline would still be in it and
      // be stroked a second time.
      path.clear();
      path.moveTo(at(0.38, 0.5));
      path.lineTo(at(0.47, 0.59));
      path.lineTo(at(0.63, 0.42));
      p.drawPath(path);
      break;
  }
  p.restore();
}

// The glyph is captured by value, so the returned painter can be kept by a button long after this
// call has ended.
LumaverilIconPainter centerIcon(CenterGlyph glyph) {
  return [glyph](QPainter& p, const QRectF& box, const QColor& color) { paintCenterGlyph(p, glyph, box, color); };
}

// A fixed-size widget that paints one glyph.
class PluginGlyphBox : public QWidget {
 public:
  PluginGlyphBox(std::function<void(QPainter&, const QRectF&, const QColor&)> paint, int size,
           LumaverilLabel::ColorRole color, QWidget* parent = nullptr)
      : QWidget(parent), paint_(std::move(paint)), color_(std::move(color)) {
    setFixedSize(size, size);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The colour role is resolved against the current theme tokens at every paint rather than
    // stored as a colour, so a repaint after a theme switch uses the new theme.
    paint_(p, QRectF(rect()), color_(lvTokens(this)));
  }

 private:
  std::function<void(QPainter&, const QRectF&, const QColor&)> paint_;
  LumaverilLabel::ColorRole color_;
};

// An icon-only button that paints itself, as QAbstractButton leaves paintEvent to its subclasses.
// The 32-pixel square is the press area; the chevron is drawn in the inner 20 pixels left by the
// 6-pixel inset.
class BackButton : public QAbstractButton {
 public:
  explicit BackButton(QWidget* parent = nullptr) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("capabilities.back"));
    setToolTip(QStringLiteral("返回"));
    setCursor(Qt::PointingHandCursor);
    setFixedSize(32, 32);
    setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::iconButton);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintCenterGlyph(p, CenterGlyph::chevron, QRectF(rect()).adjusted(6, 6, -6, -6), lvTokens(this).textPrimary);
  }
};

// Maps a status tone to a colour of the given theme. The switch has no default, which lets a
// compiler point out a newly added tone; the return after it covers a value outside the listed
// ones.
QColor toneColor(core::WorkstationPluginStatusTone tone, const LumaverilThemeTokens& tokens) {
  switch (tone) {
    case core::WorkstationPluginStatusTone::success: return tokens.success;
    case core::WorkstationPluginStatusTone::warning: return tokens.warning;
    case core::WorkstationPluginStatusTone::danger: return tokens.danger;
    case core::WorkstationPluginStatusTone::accent: return tokens.accent;
    case core::WorkstationPluginStatusTone::primaryText: return tokens.textPrimary;
    case core::WorkstationPluginStatusTone::mutedText: return tokens.textMuted;
  }
  return tokens.textMuted;
}

// ---- _StatusBadge -------------------------------------------------------------------------------

// A pill with a 6-pixel dot and the status label, both in the status colour, on that colour at
// 12 % opacity.
class _StatusBadge : public QWidget {
 public:
  explicit _StatusBadge(WorkstationPluginRuntimeStatus status, QWidget* parent = nullptr)
      : QWidget(parent), status_(status), label_(core::label(status)) {
    // The label is painted by hand, so the widget has no text property of its own; this dynamic
    // property makes the words readable to code that inspects the widget.
    setProperty("text", label_);
    setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::text);
  }
  QSize sizeHint() const override {
    const QFontMetrics metrics(font());
    // Left margin, dot, gap, text, right margin. The first three add up to the 22 pixels at which
    // paintEvent starts the text, so the two must change together: a label 40 pixels wide gives a
    // badge of 72.
    return QSize(10 + 6 + 6 + metrics.horizontalAdvance(label_) + 10, 24);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor color = toneColor(core::statusTone(status_), lvTokens(this));
    QColor fill = color;
    fill.setAlphaF(0.12);
    // Half a pixel in on each side, so that the antialiased rim stays within the widget. At the
    // preferred height of 24 the box is 23 high and the corner radius 11.5, which makes the ends
    // full half circles.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    p.setBrush(color);
    p.drawEllipse(QRectF(10, box.center().y() - 3, 6, 6));
    p.setPen(color);
    p.setFont(font());
    p.drawText(QRectF(22, 0, width() - 22, height()), Qt::AlignVCenter | Qt::AlignLeft, label_);
  }

 private:
  WorkstationPluginRuntimeStatus status_;
  QString label_;
};

// ---- _MetaChip ----------------------------------------------------------------------------------

// A text on the inset fill: secondary text unless a colour (of the current tokens) is given;
// tabular figures on request.
QWidget* _MetaChip(const QString& text, bool tabular, LumaverilLabel::ColorRole color = {}) {
  // Only the font of the mono style is used, hence the invalid colour passed to it; the text
  // colour comes from the role given to the label on the next line.
  const QFont font = tabular ? lumaverilMonoStyle(QColor(), 12).font : lumaverilFont(12);
  // An empty std::function tests as false, so leaving out the colour argument selects the
  // secondary text role.
  auto* label = new LumaverilLabel(text, font, color ? color : LumaverilLabel::secondary());
  LumaverilGlassSurfaceOptions options;
  options.tier = LumaverilSurfaceTier::cleanCard;
  options.padding = QMargins(8, 3, 8, 3);
  options.radius = 7;
  auto* chip = new LumaverilGlassSurface(label, options);
  chip->setBorderColor(QColor(Qt::transparent));
  return chip;
}

// ---- _PluginCenterHeader -------------------------------------------------------------------------

QWidget* _PluginCenterHeader(LumaverilLabel*& error, LumaverilLabel*& registryProblem) {
  // Builds the notice card and hands two of its labels back through the reference parameters. The
  // labels belong to the returned widget's tree; the caller keeps plain pointers and fills them on
  // each render, so they must not be used once that widget is gone.
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* titleRow = new QHBoxLayout();
  titleRow->setSpacing(8);
  titleRow->addWidget(new PluginGlyphBox([](QPainter& p, const QRectF& box, const QColor& color) {
    paintCenterGlyph(p, CenterGlyph::shield, box, color);
  }, 20, [](const LumaverilThemeTokens& tokens) { return tokens.accent; }));
  titleRow->addWidget(new LumaverilLabel(QStringLiteral("可选功能与安全校验"), lumaverilFont(15, lumaverilEmphasisWeight()),
                                         LumaverilLabel::primary()), 1);
  column->addLayout(titleRow);
  auto* note = new LumaverilLabel(
      QStringLiteral("能力包将以当前用户权限运行，请仅安装可信来源（远程包经 HTTPS、大小与 SHA256 校验）。"),
      lumaverilFont(13), LumaverilLabel::secondary());
  note->setWordWrap(true);
  column->addWidget(note);
  error = new LumaverilLabel(QString(), lumaverilFont(13), [](const LumaverilThemeTokens& tokens) { return tokens.accent; });
  error->setObjectName(QStringLiteral("capabilities.error"));
  error->setWordWrap(true);
  // A hidden widget takes no room in a Qt layout, so the header has no blank line until render has
  // a message to show. The same holds for the registry label below.
  error->hide();
  column->addWidget(error);
  registryProblem =
      new LumaverilLabel(QString(), lumaverilFont(13), [](const LumaverilThemeTokens& tokens) { return tokens.accent; });
  registryProblem->setObjectName(QStringLiteral("capabilities.registry-problem"));
  registryProblem->setWordWrap(true);
  registryProblem->hide();
  column->addWidget(registryProblem);
  LumaverilGlassSurfaceOptions options;
  options.tier = LumaverilSurfaceTier::cleanCard;
  options.padding = QMargins(16, 14, 16, 14);
  return new LumaverilGlassSurface(content, options);
}

// ---- _PluginCard ---------------------------------------------------------------------------------

struct CardActions {
  // Each of these receives the plugin id. They are called without a check for emptiness, so the
  // one who builds the struct has to set them all.
  std::function<void(const QString&)> start, stop, restart, uninstall, rollback;
  // Takes the whole view instead of the id, because the confirmation and the installation need its
  // manifest; the string is the action's label, which the dialog repeats in its title and confirm
  // button.
  std::function<void(const WorkstationPluginView&, const QString&)> installOrUpdate;
};

// Builds a card as a snapshot of one view. Nothing in it follows later changes, since render makes
// new cards for every state. The id is appended to the object names, which tells the same button
// on different cards apart.
QWidget* _PluginCard(const WorkstationPluginView& view, const CardActions& actions) {
  const QString id = view.pluginId();
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);

  // 1. Tile, title and summary, status.
  auto* top = new QHBoxLayout();
  top->setSpacing(12);
  auto* tile = new PluginGlyphBox([](QPainter& p, const QRectF& box, const QColor& color) {
    // The opacity goes on a copy, because the cube below is painted in the full colour over the
    // faint tile.
    QColor fill = color;
    fill.setAlphaF(0.12);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(box, 10, 10);
    paintShellGlyph(p, ShellGlyph::cube, box.adjusted(10, 10, -10, -10), color);
  }, 40, [](const LumaverilThemeTokens& tokens) { return tokens.accent; });
  top->addWidget(tile, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  // The catalog's texts are shown in one flow: a control character in them is a space, not a box.
  const QString name = platform::controlCharactersAsSpaces(view.manifest ? view.manifest->name : id);
  // A long name gives way to the status badge beside it (the whole name is the tool tip).
  auto* title = new LumaverilElidedLabel(name, lumaverilFont(15, lumaverilEmphasisWeight()), LumaverilLabel::primary());
  title->setObjectName(QStringLiteral("capabilities.item.") + id);
  texts->addWidget(title);
  // A package known only from its installation has no manifest and gets a fixed text. Otherwise
  // the short summary is preferred, and the long description stands in when the manifest has no
  // summary.
  const QString summary = !view.manifest ? QStringLiteral("已安装的本地插件")
                                         : view.manifest->summary.value_or(view.manifest->description);
  // At most three lines, whatever the catalog says; the whole text under "展开".
  auto* subtitle = new LumaverilExpandableParagraph(platform::controlCharactersAsSpaces(summary), lumaverilFont(13),
                                                    LumaverilLabel::secondary(), kSummaryLines, 1.4);
  subtitle->setObjectName(QStringLiteral("capabilities.summary.") + id);
  // Folded again, the card's title stays in view.
  subtitle->setFoldAnchor(title);
  texts->addWidget(subtitle);
  // The stretch gives the texts the width left between tile and badge, so title and summary adapt
  // to the window while the other two keep their size.
  top->addLayout(texts, 1);
  auto* badge = new _StatusBadge(view.status);
  badge->setObjectName(QStringLiteral("capabilities.status.") + id);
  top->addWidget(badge, 0, Qt::AlignTop);
  column->addLayout(top);

  // 2. Chips.
  auto* chips = new QHBoxLayout();
  chips->setSpacing(6);
  chips->addWidget(_MetaChip(view.manifest ? core::label(view.manifest->category) : QStringLiteral("本地插件"), false));
  // The manifest's version comes first and the installed record's is the fallback. With a manifest
  // at 1.3.0 and a record at 1.2.0 the card reads "v1.3.0" followed by "已安装 1.2.0", so an
  // available update can be seen from the chips.
  const QString version = view.manifest ? view.manifest->version : (view.record ? view.record->version : QString());
  chips->addWidget(_MetaChip(QStringLiteral("v") + version, true));
  if (view.record) {
    chips->addWidget(_MetaChip(QStringLiteral("已安装 ") + view.record->version, true,
                               [](const LumaverilThemeTokens& tokens) { return tokens.success; }));
  }
  chips->addStretch(1);
  column->addLayout(chips);

  // 3. The error text.
  if (view.errorMessage && !view.errorMessage->trimmed().isEmpty()) {
    auto* error = new LumaverilLabel(*view.errorMessage, lumaverilFont(13),
                                     [](const LumaverilThemeTokens& tokens) { return tokens.accent; });
    error->setObjectName(QStringLiteral("capabilities.item-error.") + id);
    error->setWordWrap(true);
    column->addWidget(error);
  }

  // 4. The seven actions.
  auto* buttonRow = new QWidget();
  auto* buttons = new LumaverilWrapLayout(buttonRow, 8);
  // Finishes one action button: name, diagnostics role, handler and place in the row. An action
  // that is not available now gets an empty handler instead of being left out, so the row keeps
  // the same buttons in the same order whatever the plugin's status.
  const auto button = [&](LumaverilDialogButton* b, const QString& prefix, bool enabled, std::function<void()> press) {
    b->setObjectName(prefix + id);
    setGuiDiagnosticsRole(b, GuiDiagnosticsRoles::pushButton);
    b->setOnPressed(enabled ? std::move(press) : std::function<void()>());
    buttons->addWidget(b);
  };
  // The handlers run long after this call, when the reference into the state's list may no longer
  // be valid, so they capture this copy. The actions are captured by value for the same reason:
  // the struct is a local of render.
  const WorkstationPluginView copy = view;
  LumaverilDialogButtonPrimaryOptions install;
  install.compact = true;
  install.icon = centerIcon(CenterGlyph::download);
  button(LumaverilDialogButton::primary(QStringLiteral("安装"), {}, install), QStringLiteral("capabilities.install."),
         view.canInstall, [actions, copy] { actions.installOrUpdate(copy, QStringLiteral("安装")); });
  // The handler is left empty here because the button helper above sets it once it knows whether
  // the action is available.
  const auto outlined = [](const QString& label, CenterGlyph glyph) {
    LumaverilDialogButtonIconOptions options;
    options.compact = true;
    options.icon = centerIcon(glyph);
    return LumaverilDialogButton::outlined(label, {}, options);
  };
  button(outlined(QStringLiteral("启动"), CenterGlyph::play), QStringLiteral("capabilities.start."), view.canStart,
         [actions, id] { actions.start(id); });
  button(outlined(QStringLiteral("停止"), CenterGlyph::stop), QStringLiteral("capabilities.stop."), view.canStop,
         [actions, id] { actions.stop(id); });
  // Restarting is offered under the same condition as stopping.
  button(outlined(QStringLiteral("重启"), CenterGlyph::restart), QStringLiteral("capabilities.restart."), view.canStop,
         [actions, id] { actions.restart(id); });
  button(outlined(QStringLiteral("更新"), CenterGlyph::downloadOffline), QStringLiteral("capabilities.update."),
         view.canUpdate, [actions, copy] { actions.installOrUpdate(copy, QStringLiteral("更新")); });
  button(outlined(QStringLiteral("卸载"), CenterGlyph::trash), QStringLiteral("capabilities.uninstall."),
         view.canUninstall, [actions, id] { actions.uninstall(id); });
  button(outlined(QStringLiteral("回滚"), CenterGlyph::history), QStringLiteral("capabilities.rollback."),
         view.canUninstall, [actions, id] { actions.rollback(id); });
  column->addWidget(buttonRow);

  LumaverilGlassSurfaceOptions options;
  options.tier = LumaverilSurfaceTier::cleanCard;
  options.padding = QMargins(16, 14, 16, 14);
  auto* card = new LumaverilGlassSurface(content, options);
  card->setObjectName(QStringLiteral("capabilities.card.") + id);
  return card;
}

}  // namespace

// ---- the page ------------------------------------------------------------------------------------

WorkstationPluginCenterScreen::WorkstationPluginCenterScreen(QWidget* parent)
    : WorkstationPluginCenterScreen(platform::rootContainer(), parent) {}

// The order matters: the widgets that render and updateMargins touch are all created before the
// listener is attached at the end. The container is used for as long as the page lives and must
// outlast it.
WorkstationPluginCenterScreen::WorkstationPluginCenterScreen(platform::ProviderContainer& container, QWidget* parent)
    : ShellPage(parent), container_(container) {
  setObjectName(QStringLiteral("screen.capabilities"));
  setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::pageFrame);
  root_ = new QVBoxLayout(this);
  root_->setSpacing(12);

  // 1. Top bar.
  auto* bar = new QWidget();
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  auto* back = new BackButton();
  // The guarded pointer turns null when the page is destroyed, which the click handler tests
  // before it uses the page.
  QPointer<WorkstationPluginCenterScreen> self(this);
  connect(back, &QAbstractButton::clicked, this, [self] {
    // Asked again at the click, since the button's visibility reflects only the last render or
    // show and the route stack may have changed since then.
    if (self && PageNavigator::canPopRoute(self)) PageNavigator::maybePopRoute(self);
  });
  back_ = back;
  row->addWidget(back);
  auto* title = new LumaverilLabel(QStringLiteral("能力中心"), lumaverilFont(17, lumaverilEmphasisWeight()),
                                   LumaverilLabel::primary());
  title->setObjectName(QStringLiteral("capabilities.title"));
  row->addWidget(title);
  LumaverilStatusPillOptions pill;
  pill.mono = true;
  count_ = new LumaverilStatusPill(QStringLiteral("0 个能力包"), pill);
  count_->setObjectName(QStringLiteral("capabilities.count"));
  row->addWidget(count_);
  row->addStretch(1);
  topSpinner_ = new LumaverilSpinner(16, 2, lvTokens().accent);
  row->addWidget(topSpinner_);
  LumaverilDialogButtonIconOptions refresh;
  refresh.compact = true;
  refresh.key = QStringLiteral("capabilities.refresh");
  refresh.icon = [](QPainter& p, const QRectF& box, const QColor& color) {
    paintShellGlyph(p, ShellGlyph::refresh, box, color);
  };
  // The handler captures the container's address rather than the page, so the refresh it starts
  // does not depend on the page staying open.
  platform::ProviderContainer* containerPtr = &container_;
  auto* refreshButton = LumaverilDialogButton::outlined(
      QStringLiteral("刷新"),
      [containerPtr] {
        // The refresh is a coroutine; detaching it lets the click handler return at once, and
        // progress and outcome show up through the provider's state.
        platform::detach(containerPtr->notifier(core::workstationPluginManagerProvider)->refresh(true),
                         QStringLiteral("capability center refresh"));
      },
      refresh);
  refreshButton->setObjectName(QStringLiteral("capabilities.refresh"));
  setGuiDiagnosticsRole(refreshButton, GuiDiagnosticsRoles::pushButton);
  row->addWidget(refreshButton);
  LumaverilGlassSurfaceOptions barOptions;
  barOptions.tier = LumaverilSurfaceTier::cleanCard;
  barOptions.padding = QMargins(12, 8, 12, 8);
  root_->addWidget(new LumaverilGlassSurface(bar, barOptions));

  // 2. Header.
  root_->addWidget(_PluginCenterHeader(headerError_, registryProblem_));

  // 3. The list (or a centred ring before the first views).
  scroll_ = new QScrollArea();
  scroll_->setObjectName(QStringLiteral("capabilities.list"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  // The area resizes its content to the viewport's width, so long texts are meant to wrap within
  // the cards rather than scroll sideways.
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setAutoFillBackground(false);
  // The selector limits the rule to scroll areas; a bare declaration would also reach the cards
  // inside, as Qt style sheets are inherited by child widgets.
  scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  setGuiDiagnosticsRole(scroll_, GuiDiagnosticsRoles::scrollViewport);
  root_->addWidget(scroll_, 1);
  auto* spinnerHolder = new QWidget();
  auto* spinnerRow = new QHBoxLayout(spinnerHolder);
  spinnerRow->addStretch(1);
  spinnerRow->addWidget(new LumaverilSpinner(28, 3, lvTokens().accent));
  spinnerRow->addStretch(1);
  centredSpinner_ = spinnerHolder;
  centredSpinner_->setObjectName(QStringLiteral("capabilities.loading"));
  // Has the same stretch as the scroll area. Render shows exactly one of the two, so whichever is
  // visible fills the room below the header.
  root_->addWidget(centredSpinner_, 1);

  listener_ = new platform::ProviderListener(this);
  // Attached last, because render dereferences the labels, spinners and scroll area built above.
  // The listener is a child of the page and is destroyed with it, which is why the callback may
  // capture the page directly.
  listener_->watch(container_, core::workstationPluginManagerProvider,
                   [this](const WorkstationPluginManagerState& state) { render(state); });
  // Sets the margins for the current width, so the layout does not depend on a first resize event
  // for them.
  updateMargins();
}

// Asks before a package is installed or updated and yields true only for the confirm button. The
// manifest and label are taken by value: they then live in the coroutine's frame and stay valid
// while it is suspended on the dialog.
QCoro::Task<bool> WorkstationPluginCenterScreen::_confirmExecutablePackageAction(QWidget* context,
                                                                                  core::WorkstationPluginManifest manifest,
                                                                                  QString actionLabel) {
  const std::optional<bool> answer = co_await showLumaverilDialog<bool>(
      context, [manifest, actionLabel](LumaverilDialogRoute& route) -> QWidget* {
        LumaverilDialogFrameOptions frame;
        frame.title = actionLabel + QLatin1Char(' ') + manifest.name;
        frame.tone = LumaverilTone::warning;
        frame.showToneIcon = true;
        frame.maxWidth = 420;
        frame.key = QStringLiteral("capabilities.confirm-dialog");
        frame.body = lumaverilDialogMessage(
            QStringLiteral("能力包将以当前用户权限运行，请确认来源可信（远程包校验 HTTPS、大小与 SHA256，不含系统沙箱）。"));
        LumaverilDialogButtonKeyOptions cancel;
        cancel.key = QStringLiteral("capabilities.cancel");
        // The route is captured by reference here and in the confirm button, so neither handler
        // may run after the route has ended.
        auto* cancelButton = LumaverilDialogButton::ghost(QStringLiteral("取消"), [&route] { route.close(false); }, cancel);
        cancelButton->setObjectName(cancel.key);
        setGuiDiagnosticsRole(cancelButton, GuiDiagnosticsRoles::pushButton);
        frame.actions.append(cancelButton);
        LumaverilDialogButtonPrimaryOptions confirm;
        confirm.key = QStringLiteral("capabilities.confirm");
        auto* confirmButton =
            LumaverilDialogButton::primary(QStringLiteral("确认") + actionLabel, [&route] { route.close(true); }, confirm);
        confirmButton->setObjectName(confirm.key);
        setGuiDiagnosticsRole(confirmButton, GuiDiagnosticsRoles::pushButton);
        frame.actions.append(confirmButton);
        return new LumaverilDialogFrame(frame);
      });
  // The optional is empty when the dialog ends without an answer, and that counts as a refusal.
  co_return answer.value_or(false);
}

// Brings the whole page in line with one state. It compares nothing with the former state, so
// calling it again with the same one is harmless apart from rebuilding the cards, which discards
// what they hold themselves, such as an unfolded summary.
void WorkstationPluginCenterScreen::render(const WorkstationPluginManagerState& state) {
  back_->setVisible(PageNavigator::canPopRoute(this));
  count_->setLabel(QString::number(state.plugins.size()) + QStringLiteral(" 个能力包"));
  topSpinner_->setVisible(state.isLoading);
  // A message of blanks only counts as no error, so it cannot open an empty line in the header.
  const bool hasError = state.errorMessage && !state.errorMessage->trimmed().isEmpty();
  headerError_->setText(hasError ? *state.errorMessage : QString());
  headerError_->setVisible(hasError);
  registryProblem_->setText(state.registryProblem.value_or(QString()));
  registryProblem_->setVisible(state.registryProblem.has_value());

  // The large spinner is only for a load with nothing to show yet. A refresh over existing cards
  // leaves them in place and runs just the small spinner in the bar; an empty result after loading
  // shows the empty list.
  const bool waiting = state.plugins.empty() && state.isLoading;
  centredSpinner_->setVisible(waiting);
  scroll_->setVisible(!waiting);

  // The cards are made anew; the former list goes on a later turn (a press handler of one of
  // its buttons may be what changed the state). The list keeps the place it was scrolled to.
  const int scrolledTo = scroll_->verticalScrollBar()->value();
  // takeWidget hands the list back to the caller. Left in place, it would be deleted on the spot
  // by setWidget below, possibly while one of its buttons is still running its handler.
  if (QWidget* former = scroll_->takeWidget()) {
    former->hide();
    former->deleteLater();
  }
  auto* list = new QWidget();
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  platform::ProviderContainer* container = &container_;
  // Looks the notifier up at each press instead of holding on to one, so a card uses the one the
  // container has at that moment.
  const auto notifier = [container] { return container->notifier(core::workstationPluginManagerProvider); };
  QPointer<WorkstationPluginCenterScreen> self(this);
  CardActions actions;
  actions.start = [notifier](const QString& id) { platform::detach(notifier()->startPlugin(id)); };
  actions.stop = [notifier](const QString& id) { platform::detach(notifier()->stopPlugin(id)); };
  actions.restart = [notifier](const QString& id) { platform::detach(notifier()->restartPlugin(id)); };
  actions.uninstall = [notifier](const QString& id) { platform::detach(notifier()->uninstallPlugin(id)); };
  actions.rollback = [notifier](const QString& id) { platform::detach(notifier()->rollbackPlugin(id)); };
  // Serves both installing and updating: the two differ only in the label shown, and both end in
  // installPlugin. A view without a manifest has nothing to install from, so the press does
  // nothing.
  actions.installOrUpdate = [self, notifier](const WorkstationPluginView& view, const QString& label) {
    if (!view.manifest || !self) return;
    // A copy, because the state may change while the dialog is open, and the cards together with
    // the views they hold are then replaced.
    const core::WorkstationPluginManifest manifest = *view.manifest;
    platform::detach(
        [self, notifier, manifest, label]() -> QCoro::Task<void> {
          // The dialog is tied to the page and not to the card whose button was pressed, since a
          // render during the wait would delete that card.
          const bool confirmed = co_await _confirmExecutablePackageAction(self, manifest, label);
          // The page may have been closed or hidden while the dialog was open, and the
          // installation then does not start. The null test has to come before isVisible, which
          // needs a living page.
          if (!confirmed || !self || !self->isVisible()) co_return;
          co_await notifier()->installPlugin(manifest);
        },
        QStringLiteral("capability install"));
  };
  for (const WorkstationPluginView& view : state.plugins) column->addWidget(_PluginCard(view, actions));
  // Takes up the spare height, so that a few cards gather at the top instead of spreading over the
  // viewport.
  column->addStretch(1);
  scroll_->setWidget(list);
  // After setWidget, which turns the list's own background on: the page's backdrop shows between
  // and below the cards in either theme, also after a switch while the page is open.
  list->setAutoFillBackground(false);
  restoreScroll(scrolledTo);
}

// Tries to put the scroll position back right after a rebuild, and once more on a later turn of
// the event loop if that fails. A bar clamps to its range, so if the new list allows only 400, a
// saved 900 ends at 400 both times.
void WorkstationPluginCenterScreen::restoreScroll(int value) {
  QScrollBar* bar = scroll_->verticalScrollBar();
  // The new list's height sets the range once it is laid out: at once where it is, else after
  // the layout's turn.
  if (QWidget* list = scroll_->widget()) {
    const int width = scroll_->viewport()->width();
    // Wrapped texts make the height depend on the width, so the height is asked for at the
    // viewport's width; the plain size hint serves a list without that dependence.
    const int wanted = list->hasHeightForWidth() ? list->heightForWidth(width) : list->sizeHint().height();
    // Resizing makes the scroll area recompute the bar's range now. A list 2000 high in a viewport
    // of 600 gives a range up to 1400, so a saved 900 fits at once; a list of only 300 is
    // stretched to the full 600.
    list->resize(width, std::max(scroll_->viewport()->height(), wanted));
  }
  bar->setValue(value);
  // Reading the value back shows whether the range already admitted it. If so, no timer is needed
  // and the list does not jump visibly.
  if (bar->value() == value) return;
  const QPointer<QScrollBar> guarded(bar);
  const QPointer<QWidget> list = scroll_->widget();
  QTimer::singleShot(0, this, [guarded, list, value, this] {
    // Another render may have replaced the list before this turn comes; comparing with the current
    // widget keeps an outdated position from being applied to the newer list.
    if (guarded && list && scroll_->widget() == list) guarded->setValue(value);
  });
}

void WorkstationPluginCenterScreen::updateMargins() {
  // Narrow pages give up some of the side margin: a width of 599 gets 12 pixels, 600 gets 20.
  const int side = width() < 600 ? 12 : 20;
  // Inside the safe area, which the page's own contents margins keep.
  root_->setContentsMargins(side, 12, side, 12);
}

void WorkstationPluginCenterScreen::resizeEvent(QResizeEvent* event) {
  ShellPage::resizeEvent(event);
  // Run on every resize, because the width may have crossed the 600-pixel limit in either
  // direction.
  updateMargins();
}

void WorkstationPluginCenterScreen::showEvent(QShowEvent* event) {
  ShellPage::showEvent(event);
  // Whether there is a page to go back to can change while this one is hidden without any new
  // plugin state, so render alone would leave the button outdated.
  back_->setVisible(PageNavigator::canPopRoute(this));
}
