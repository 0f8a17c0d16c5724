// The point-cloud view's widget: the placeholder that stands in for the scene (no scene yet, a
// host that is still setting up, a load that failed), and over the scene the legend, the hint
// panel and the loading badge, each of the two panels reported as an obstacle so that the
// framing keeps the content clear of them.

#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/arm_3d/scene_occlusion.h"
#include "core/widgets/lumaveril/lumaveril_spinner.h"
#include "core/widgets/lumaveril/lumaveril_wrap_layout.h"
#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view_state.h"
#include "platform/providers/provider_scope.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace core {

namespace {

// Distance in pixels that layoutParts keeps between the legend, the hint and the badge and the
// edges of the content.
constexpr int kPanelInset = 12;

// Takes 0xAARRGGBB and keeps the alpha byte, which QColor's plain QRgb constructor would ignore.
// 0xCC020617 has alpha 0xCC, 204 of 255, so the panel is 80 % opaque.
QColor argb(std::uint32_t value) { return QColor::fromRgba(value); }

QLabel* whiteLabel(const QString& text, double pixelSize, QFont::Weight weight, double alpha, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(lumaverilFont(pixelSize, weight));
  QPalette palette = label->palette();
  QColor colour(Qt::white);
  colour.setAlphaF(float(alpha));
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
  return label;
}

// A widget that tells its owner when it was resized (the content under the scene viewport).
class ContentArea : public QWidget {
 public:
  // The view passes layoutParts here, so the overlays are placed again when the content changes
  // size without the view itself being resized.
  explicit ContentArea(std::function<void()> onResize) : onResize_(std::move(onResize)) {}

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    if (onResize_) onResize_();
  }

 private:
  std::function<void()> onResize_;
};

// A rounded box in the design system's inset fill with a centred message: secondary text and the
// border for a message, the danger colour (text, and a 32 % border) for an error.
class ScenePlaceholder : public QWidget {
 public:
  // Message and error flag are fixed for the life of the widget; showPlaceholder builds a new one
  // when either changes. Mouse events pass through to whatever lies beneath.
  ScenePlaceholder(const QString& message, bool isError, QWidget* parent) : QWidget(parent), isError_(isError) {
    setObjectName(PointCloudSceneView::kPlaceholderKey);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    text_ = new QLabel(message, this);
    text_->setObjectName(PointCloudSceneView::kPlaceholderMessageKey);
    text_->setAlignment(Qt::AlignCenter);
    text_->setWordWrap(true);
    text_->setFont(lumaverilFont(13, lumaverilEmphasisWeight()));
    layout->addWidget(text_);
    applyTheme();
  }

  // Writes the theme's colour into the label's palette, where it stays until the next call. The
  // box, by contrast, reads its tokens on each paint.
  void applyTheme() {
    const LumaverilThemeTokens& tokens = lvTokens(parentWidget());
    QPalette palette = text_->palette();
    palette.setColor(QPalette::WindowText, isError_ ? tokens.danger : tokens.textSecondary);
    text_->setPalette(palette);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& tokens = lvTokens(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(tokens.insetFill());
    painter.setPen(QPen(isError_ ? lumaverilWithAlpha(tokens.danger, 0.32) : tokens.border, 1));
    // The half-pixel inset puts the centre line of the 1 px border in the middle of the outermost
    // pixels; on the bare rectangle half of the stroke would be cut off.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16, 16);
  }

 private:
  bool isError_;
  QLabel* text_;
};

// A dark translucent rounded panel.
class DarkPanel : public QWidget {
 public:
  DarkPanel(std::uint32_t fill, QWidget* parent = nullptr) : QWidget(parent), fill_(fill) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(argb(fill_));
    painter.drawRoundedRect(QRectF(rect()), 12, 12);
  }

 private:
  std::uint32_t fill_;
};

// The legend's header: an arrow (down when expanded, right when collapsed), "图例" and the count.
class LegendHeader : public QAbstractButton {
 public:
  explicit LegendHeader(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(PointCloudSceneView::kLegendHeaderKey);
    setCursor(Qt::PointingHandCursor);
    setFont(lumaverilFont(12, lumaverilEmphasisWeight()));
    // Named from the start (the UI snapshot reads its text), before the first scene gives the count.
    set(false, 0);
  }
  // The text's width feeds sizeHint, so a new count has to announce changed geometry as well as
  // repaint.
  void set(bool expanded, int count) {
    expanded_ = expanded;
    setText(QStringLiteral("图例  ") + QString::number(count) + QStringLiteral(" 项"));
    updateGeometry();
    update();
  }
  // 14 for the arrow and 6 for the gap give the x of 20 at which paintEvent starts the text; keep
  // the two in step. A text 60 wide asks for 82 by 22.
  QSize sizeHint() const override { return {14 + 6 + fontMetrics().horizontalAdvance(text()) + 2, 22}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    // The centre of the 14 px arrow column; both triangles are given as offsets from it.
    const QPointF c(7, height() / 2.0);
    QPolygonF arrow = expanded_ ? QPolygonF({c + QPointF(-4, -2), c + QPointF(4, -2), c + QPointF(0, 3)})
                                : QPolygonF({c + QPointF(-2, -4), c + QPointF(3, 0), c + QPointF(-2, 4)});
    painter.drawPolygon(arrow);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(20, 0, width() - 20, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
  }

 private:
  bool expanded_ = false;
};

// One legend entry: a dot of its colour and its label in white.
class LegendChip : public QWidget {
 public:
  LegendChip(const PointCloudLegendEntry& entry, QWidget* parent) : QWidget(parent), entry_(entry) {
    setObjectName(PointCloudSceneView::kLegendChipKey);
    setFont(lumaverilFont(12));
    setToolTip(entry.label);
  }
  const PointCloudLegendEntry& entry() const { return entry_; }
  // The 10 px dot and the 6 px gap make the 16 at which the label is drawn, with 4 px to spare
  // after it.
  QSize sizeHint() const override { return {10 + 6 + fontMetrics().horizontalAdvance(entry_.label) + 4, 20}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor dot = argb(entry_.color);
    // The entry's colour may carry transparency; the dot is drawn opaque so that it stays readable
    // on the dark panel.
    dot.setAlpha(255);
    painter.setBrush(dot);
    painter.drawEllipse(QRectF(0, height() / 2.0 - 5, 10, 10));
    painter.setPen(Qt::white);
    painter.drawText(QRectF(16, 0, width() - 16, height()), Qt::AlignVCenter | Qt::AlignLeft, entry_.label);
  }

 private:
  PointCloudLegendEntry entry_;
};

}  // namespace

// The legend panel: the header (taps toggle it) and, expanded, one chip per entry.
class LegendPanel : public DarkPanel {
 public:
  // A tap does not change the panel directly. The callback flips the flag in the view's state and
  // schedules a build, and the new value comes back through set, called by showScene.
  explicit LegendPanel(std::function<void()> onToggle) : DarkPanel(0xCC020617) {
    setObjectName(PointCloudSceneView::kLegendKey);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 6, 10, 8);
    layout->setSpacing(6);
    header_ = new LegendHeader(this);
    QObject::connect(header_, &QAbstractButton::clicked, this, [onToggle] { onToggle(); });
    layout->addWidget(header_);
    chips_ = new QWidget(this);
    new LumaverilWrapLayout(chips_, 8);
    layout->addWidget(chips_);
  }

  void set(const std::vector<PointCloudLegendEntry>& entries, bool expanded) {
    // Unchanged input keeps the existing chips. built_ lets the first call through even with no
    // entries and a collapsed legend, which would otherwise equal the initial values and leave the
    // panel unsized.
    if (entries == entries_ && expanded == expanded_ && built_) return;
    built_ = true;
    entries_ = entries;
    expanded_ = expanded;
    header_->set(expanded, int(entries.size()));
    // Deleted at once, not with deleteLater, so that the old chips are out of the layout before
    // fitSize measures it. findChildren returns a separate list, so deleting during the loop is
    // fine.
    for (QWidget* chip : chips_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete chip;
    if (expanded) {
      for (const auto& entry : entries) chips_->layout()->addWidget(new LegendChip(entry, chips_));
    }
    // A hidden widget takes no room in the layout, so a collapsed or empty legend shrinks to its
    // header.
    chips_->setVisible(expanded && !entries.empty());
    fitSize();
  }
  bool expanded() const { return expanded_; }

  // Chips wrap, so the width is settled first and the height follows from it. A layout asking for
  // 500 is held to 320 when expanded and to 220 when collapsed. The 20 added to the header's width
  // is the two side margins of 10. The parent takes the same size, so the obstacle around the
  // panel matches what the panel covers.
  void fitSize() {
    const int maxWidth = expanded_ ? 320 : 220;
    const int width = std::min(maxWidth, std::max(layout()->sizeHint().width(), header_->sizeHint().width() + 20));
    const int height = layout()->hasHeightForWidth() ? layout()->heightForWidth(width) : layout()->sizeHint().height();
    setFixedSize(width, height);
    if (parentWidget()) parentWidget()->setFixedSize(width, height);
  }

 private:
  LegendHeader* header_;
  QWidget* chips_;
  std::vector<PointCloudLegendEntry> entries_;
  bool expanded_ = false;
  bool built_ = false;
};

// Order matters here: the content exists before the viewport that takes it, and the state before
// the callbacks that capture it. The first build is scheduled last, when the panels and the badge
// it fills are in place.
PointCloudSceneView::PointCloudSceneView(PointCloudSceneViewParams params, QWidget* parent)
    : QWidget(parent), params_(std::move(params)) {
  setObjectName(QStringLiteral("point-cloud.view"));
  content_ = new ContentArea([this] { layoutParts(); });
  content_->setObjectName(QStringLiteral("point-cloud.content"));
  viewport_ = new SceneViewport(content_, {}, this);
  hostClip_ = new QWidget(content_);
  hostClip_->setObjectName(QStringLiteral("point-cloud.render"));

  platform::ProviderContainer& container = params_.container ? *params_.container : platform::rootContainer();
  state_ = std::make_unique<PointCloudSceneViewState>(this, container);
  // The callbacks below hold this guarded pointer, which turns null once the state is destroyed,
  // so a late signal does nothing.
  QPointer<PointCloudSceneViewState> state(state_.get());

  legend_ = new LegendPanel([state] {
    if (!state) return;
    state->_legendExpanded = !state->_legendExpanded;
    state->scheduleBuild();
  });
  legendObstacle_ = new SceneObstacle(legend_, content_);
  auto* hint = new DarkPanel(0xB3111827);
  hint->setObjectName(kHintKey);
  auto* hintLayout = new QVBoxLayout(hint);
  hintLayout->setContentsMargins(10, 7, 10, 8);
  hintLayout->setSpacing(2);
  hintLayout->addWidget(whiteLabel(QStringLiteral("交互提示"), 12, lumaverilEmphasisWeight(), 1.0, hint));
  hintLayout->addWidget(whiteLabel(QStringLiteral("拖拽旋转 · 滚轮缩放"), 11, QFont::Normal, 0.78, hint));
  // The hint's texts do not change, so it is measured once, and its obstacle takes the same size.
  hint->setFixedSize(hint->sizeHint());
  hintObstacle_ = new SceneObstacle(hint, content_);
  hintObstacle_->setFixedSize(hint->size());
  // Lets drags and wheel turns over the hint reach the scene. The legend's obstacle lacks this
  // attribute because its header must receive clicks.
  hintObstacle_->setAttribute(Qt::WA_TransparentForMouseEvents);

  // A plain widget rather than a SceneObstacle, so the badge coming and going with loading does
  // not register as an obstacle.
  badge_ = new QWidget(content_);
  {
    auto* pill = new DarkPanel(0xCC020617, badge_);
    pill->setObjectName(kLoadingBadgeKey);
    auto* row = new QHBoxLayout(pill);
    row->setContentsMargins(12, 6, 14, 6);
    row->setSpacing(8);
    row->addWidget(new LumaverilSpinner(14, 2, Qt::white, pill));
    row->addWidget(whiteLabel(QStringLiteral("加载点云..."), 12, QFont::Normal, 1.0, pill));
    pill->setFixedSize(pill->sizeHint());
    badge_->setFixedSize(pill->size());
    badge_->setAttribute(Qt::WA_TransparentForMouseEvents);
    badge_->hide();
  }

  viewport_->setOnObstaclesChanged([state](const QList<QRectF>& rects) {
    if (state) state->setSceneObstacles(std::vector<QRectF>(rects.begin(), rects.end()));
  });
  connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, this,
          [state] {
            if (state) state->scheduleBuild();
          });
  state_->initState();
  state_->scheduleBuild();
}

// The destructor's body runs before the members and before QWidget deletes the child widgets, so
// the state can still reach both while it disposes.
PointCloudSceneView::~PointCloudSceneView() {
  // Takes the host's display out of the widgets before they go.
  state_->dispose();
}

// Only stores the parameters; what is on screen changes when the scheduled build runs.
void PointCloudSceneView::setParams(PointCloudSceneViewParams params) {
  params_ = std::move(params);
  state_->scheduleBuild();
}

QString PointCloudSceneView::placeholderText() const {
  // isVisibleTo(this) ignores whether the view itself is on screen, so a placeholder in a view on
  // a hidden page still counts as shown. If none shows, a scene whose host is not ready yet yields
  // the host's loading message, and otherwise the text is empty.
  if (placeholder_ && placeholder_->isVisibleTo(this)) return placeholderMessage_;
  if (state_->_viewer && display_ && display_->isVisibleTo(this) && !state_->_hostReady()) return kHostLoadingMessage;
  return {};
}

// The placeholder's own mark, while it shows: a hidden error placeholder is no error shown.
bool PointCloudSceneView::placeholderIsError() const {
  return placeholder_ && placeholder_->isVisibleTo(this) && placeholderIsError_;
}

// Answers from the panel, not from the state, so after a tap it keeps the old value until a build
// hands the new one over.
bool PointCloudSceneView::legendExpanded() const { return legend_->expanded(); }

const std::optional<PointCloudLoadFailure>& PointCloudSceneView::loadFailure() const { return state_->_loadFailure; }

// The widgets get their new geometry first, so the state's layout pass works with the current
// sizes.
void PointCloudSceneView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutParts();
  state_->layoutPass();
}

void PointCloudSceneView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  state_->scheduleBuild();
}

void PointCloudSceneView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  state_->scheduleBuild();
}

void PointCloudSceneView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) state_->scheduleBuild();
}

void PointCloudSceneView::showPlaceholder(const QString& message, bool isError) {
  viewport_->hide();
  const bool dark = lvTokens(this).isDark();
  // The label's colour is set when the placeholder is built, so a switch between light and dark
  // needs a new one just as a new message does. When all of these match, the existing one is
  // simply shown again.
  if (placeholder_ && placeholderMessage_ == message && placeholderIsError_ == isError && placeholderDark_ == dark) {
    placeholder_->show();
    return;
  }
  if (placeholder_) {
    // Hidden right away because deleteLater leaves the old box alive until control returns to the
    // event loop, and it would show together with its successor.
    placeholder_->hide();
    placeholder_->deleteLater();
  }
  placeholder_ = new ScenePlaceholder(message, isError, this);
  placeholderMessage_ = message;
  placeholderIsError_ = isError;
  placeholderDark_ = dark;
  // A new child has only a default geometry, so it is sized before it is shown.
  layoutParts();
  placeholder_->show();
  placeholder_->raise();
}

void PointCloudSceneView::showScene(QWidget* display, QSizeF size, const std::vector<PointCloudLegendEntry>& legend,
                                    bool loading) {
  // Hidden but kept, so showPlaceholder can reuse it if the same message returns.
  if (placeholder_) placeholder_->hide();
  // Reparenting hides a widget, hence the show afterwards; a display already in place is left
  // alone, which spares it that on each build. A null display is accepted, and layoutParts then
  // skips it.
  if (display && display->parentWidget() != hostClip_) {
    display->setParent(hostClip_);
    display->show();
  }
  display_ = display;
  displaySize_ = size;
  legend_->set(legend, state_->_legendExpanded);
  badge_->setVisible(loading);
  viewport_->show();
  // Comes last because the legend may just have changed its size and the display is new or has a
  // new size.
  layoutParts();
}

// Sizing the viewport can resize the content, which calls this method again from ContentArea. The
// nested call ends there, since setting an unchanged geometry sends no resize event. The content's
// rectangle is read only afterwards, so the panels are placed by its new size.
void PointCloudSceneView::layoutParts() {
  const QRect area = rect();
  viewport_->setGeometry(area);
  if (placeholder_) placeholder_->setGeometry(area);
  const QRect inner = content_->rect();
  hostClip_->setGeometry(inner);
  // The display takes the size given to showScene, with fractions cut off, and not the content's;
  // whatever reaches beyond hostClip_ is clipped by it.
  if (display_) display_->setGeometry(0, 0, int(displaySize_.width()), int(displaySize_.height()));
  legendObstacle_->move(kPanelInset, kPanelInset);
  hintObstacle_->move(kPanelInset, inner.height() - kPanelInset - hintObstacle_->height());
  // In a content of 800 by 600, a badge of 120 by 30 goes to (668, 558), leaving 12 px to the
  // right and below.
  badge_->move(inner.width() - kPanelInset - badge_->width(), inner.height() - kPanelInset - badge_->height());
  // Keeps the panels above the display's clip widget; the badge is raised last and so lies on top
  // where a narrow view makes them overlap.
  legendObstacle_->raise();
  hintObstacle_->raise();
  badge_->raise();
}

}  // namespace core
