/*
 * Builds the point cloud grasp page from six cards and keeps them in step with
 * PointCloudGraspScreenState, which holds the workflow's data and runs its operations. Input goes
 * to the state through setters and detached coroutines; its changed signal, or a change of the
 * selected robot, calls refresh(), which writes the state back into the widgets. The cards are
 * built once in the constructor, before the signals are connected, so refresh() can count on their
 * pointers. Tiles, gallery, cluster list and results are rebuilt when a text key made of their
 * inputs differs from the last one shown. Camera pictures take a separate path, from
 * previewFrameChanged through a decoder into GraspPreviewViewport.
 */
#include "core/screens/point_cloud_grasp/point_cloud_grasp_screen.h"

#include "core/communication/bounded_http.h"
#include "core/providers/arm_state_providers.h"
#include "core/screens/page_parts.h"
#include "core/theme/lumaveril_theme.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "core/widgets/lumaveril/lumaveril_combo_box.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_number_field.h"
#include "core/widgets/lumaveril/lumaveril_spinner.h"
#include "core/widgets/lumaveril/lumaveril_status_pill.h"
#include "core/widgets/lumaveril/lumaveril_studio_backdrop.h"
#include "core/widgets/lumaveril/lumaveril_wrap_layout.h"
#include "core/widgets/point_cloud_scene_view/point_cloud_scene_view.h"
#include "core/widgets/shell/control_app_shell_icons.h"
#include "core/widgets/shell/page_navigator.h"
#include "platform/async/detach.h"
#include "platform/async/durations.h"
#include "platform/providers/provider_listener.h"
#include "platform/providers/provider_scope.h"
#include "platform/providers/providers.h"
#include "platform/text/numbers.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QEvent>
#include <QHideEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <cmath>

using core::PointCloudGraspScreenState;

namespace {

// The largest picture the gallery takes.
constexpr qint64 kGalleryPictureMaxBytes = 4 * 1024 * 1024;

// ---- icons ---------------------------------------------------------------------------------------

enum class GraspGlyph { eye, health, camera, blur, scatter, focus, folder, machine, iris, brokenImage,
                        points, layers, target };

// Draws in a unit square: the largest centred square of the box runs from (0, 0) to (1, 1), and
// at() maps such a pair to painter coordinates. For a 30 x 20 box at the origin, s is 20, the
// square starts at (5, 0) and at(0.5, 0.5) is (15, 10). Glyphs that the page parts or the shell
// already have are passed on to their painters with the same square.
void paintGraspGlyph(QPainter& p, GraspGlyph glyph, const QRectF& box, const QColor& color) {
  const double s = std::min(box.width(), box.height());
  const QRectF b(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
  const auto at = [&](double x, double y) { return QPointF(b.left() + x * s, b.top() + y * s); };
  // The cases below change pen and brush; the restore() after the switch undoes that for the
  // caller. A case must therefore leave with break, not with return.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // The stroke is 9 % of the glyph's size but at least 1.3, so that small icons stay legible: 20
  // gives 1.8, while 12 would give 1.08 and is raised to 1.3.
  p.setPen(QPen(color, std::max(1.3, s * 0.09), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  QPainterPath path;
  switch (glyph) {
    case GraspGlyph::eye:
      path.moveTo(at(0.08, 0.5));
      path.quadTo(at(0.5, 0.08), at(0.92, 0.5));
      path.quadTo(at(0.5, 0.92), at(0.08, 0.5));
      p.drawPath(path);
      p.drawEllipse(at(0.5, 0.5), s * 0.13, s * 0.13);
      break;
    case GraspGlyph::health:
      paintPageGlyph(p, PageGlyph::health, b, color);
      break;
    case GraspGlyph::camera:
      paintShellGlyph(p, ShellGlyph::camera, b, color);
      break;
    case GraspGlyph::blur:
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
          // The grid's centres lie at 0.22, 0.50 and 0.78, symmetrical about the middle; the
          // centre dot is larger than its eight neighbours.
          const double r = (row == 1 && col == 1) ? 0.11 : 0.07;
          p.drawEllipse(at(0.22 + col * 0.28, 0.22 + row * 0.28), s * r, s * r);
        }
      }
      break;
    case GraspGlyph::scatter:
      p.drawLine(at(0.12, 0.12), at(0.12, 0.88));
      p.drawLine(at(0.12, 0.88), at(0.88, 0.88));
      // The axes above need the pen, the dots are filled shapes: with the pen left on, each dot
      // would grow by half the stroke all round.
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      for (const QPointF& dot : {at(0.32, 0.62), at(0.48, 0.4), at(0.62, 0.58), at(0.76, 0.26)}) {
        p.drawEllipse(dot, s * 0.07, s * 0.07);
      }
      break;
    case GraspGlyph::focus:
      paintPageGlyph(p, PageGlyph::focus, b, color);
      break;
    case GraspGlyph::folder:
      path.moveTo(at(0.1, 0.28));
      path.lineTo(at(0.4, 0.28));
      path.lineTo(at(0.48, 0.36));
      path.lineTo(at(0.9, 0.36));
      path.lineTo(at(0.9, 0.8));
      path.lineTo(at(0.1, 0.8));
      path.closeSubpath();
      p.drawPath(path);
      break;
    case GraspGlyph::machine:
      paintShellGlyph(p, ShellGlyph::robotArm, b, color);
      break;
    case GraspGlyph::iris:
      p.drawEllipse(b.adjusted(s * 0.1, s * 0.1, -s * 0.1, -s * 0.1));
      for (int i = 0; i < 6; ++i) {
        // Six strokes 60 degrees apart. Each ends 0.7 rad (about 40 degrees) further round than it
        // starts, and this slant makes them look like shutter blades and not like spokes.
        const double a = i * M_PI / 3;
        p.drawLine(at(0.5 + 0.16 * std::cos(a), 0.5 + 0.16 * std::sin(a)),
                   at(0.5 + 0.4 * std::cos(a + 0.7), 0.5 + 0.4 * std::sin(a + 0.7)));
      }
      break;
    case GraspGlyph::brokenImage:
      path.moveTo(at(0.12, 0.16));
      path.lineTo(at(0.88, 0.16));
      path.lineTo(at(0.88, 0.46));
      path.lineTo(at(0.7, 0.56));
      path.lineTo(at(0.5, 0.44));
      path.lineTo(at(0.3, 0.56));
      path.lineTo(at(0.12, 0.46));
      path.closeSubpath();
      p.drawPath(path);
      // The path is used again for the lower half of the torn picture. Without clear() the upper
      // half would be stroked a second time and its smoothed edges would come out heavier.
      path.clear();
      path.moveTo(at(0.12, 0.64));
      path.lineTo(at(0.3, 0.74));
      path.lineTo(at(0.5, 0.62));
      path.lineTo(at(0.7, 0.74));
      path.lineTo(at(0.88, 0.64));
      path.lineTo(at(0.88, 0.86));
      path.lineTo(at(0.12, 0.86));
      path.closeSubpath();
      p.drawPath(path);
      break;
    case GraspGlyph::points:
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      for (const QPointF& dot : {at(0.2, 0.3), at(0.45, 0.2), at(0.7, 0.35), at(0.3, 0.62), at(0.58, 0.7),
                                 at(0.82, 0.6), at(0.5, 0.45)}) {
        p.drawEllipse(dot, s * 0.065, s * 0.065);
      }
      break;
    case GraspGlyph::layers:
      paintPageGlyph(p, PageGlyph::layers, b, color);
      break;
    case GraspGlyph::target:
      paintPageGlyph(p, PageGlyph::target, b, color);
      break;
  }
  p.restore();
}

// The glyph is captured by value, so the returned painter can be stored by a button and called
// long after this function has returned.
LumaverilIconPainter graspIcon(GraspGlyph glyph) {
  return [glyph](QPainter& p, const QRectF& box, const QColor& color) { paintGraspGlyph(p, glyph, box, color); };
}

// A fixed-size glyph in a colour of the current tokens.
class GraspGlyphBox : public QWidget {
 public:
  GraspGlyphBox(GraspGlyph glyph, int size, LumaverilLabel::ColorRole color, QWidget* parent = nullptr)
      : QWidget(parent), glyph_(glyph), color_(std::move(color)) {
    setFixedSize(size, size);
    // Clicks and wheel turns pass through the icon to the widget below it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The colour is looked up at each paint, so after a change of theme a repaint is enough.
    paintGraspGlyph(p, glyph_, QRectF(rect()), color_(lvTokens(this)));
  }

 private:
  GraspGlyph glyph_;
  LumaverilLabel::ColorRole color_;
};

// Keeps a pointer to the member, not a colour: the role reads whatever tokens it is given when it
// is called. This lets one member name stand for the colour in each theme.
LumaverilLabel::ColorRole graspTokenColor(QColor LumaverilThemeTokens::*member) {
  return [member](const LumaverilThemeTokens& t) { return t.*member; };
}

// The filter chip: a rounded pill with an icon and a label, tinted while selected.
class FilterChip : public QAbstractButton {
 public:
  FilterChip(const QString& label, GraspGlyph glyph) : glyph_(glyph) {
    setText(label);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFont(lumaverilFont(13, QFont::Medium));
    setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::chip);
  }
  QSize sizeHint() const override {
    // Left padding 12, icon 16, gap 6, the text, right padding 14. paintEvent() starts the text at
    // 34 = 12 + 16 + 6, so the two places must be changed together.
    return QSize(12 + 16 + 6 + fontMetrics().horizontalAdvance(text()) + 14, 32);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const LumaverilThemeTokens& t = lvTokens(this);
    const QColor tone = isChecked() ? t.accent : t.textSecondary;
    // A pen of width 1 is centred on its line. Half a pixel inwards the outline fills whole pixels
    // and is not cut off at the widget's edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(lumaverilWithAlpha(tone, isChecked() ? 0.45 : 0.3), 1));
    p.setBrush(isChecked() ? lumaverilWithAlpha(t.accent, 0.14) : t.inset);
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    paintGraspGlyph(p, glyph_, QRectF(12, (height() - 16) / 2.0, 16, 16), tone);
    p.setPen(isChecked() ? t.accent : t.textPrimary);
    p.setFont(font());
    p.drawText(QRectF(34, 0, width() - 34, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
  }

 private:
  GraspGlyph glyph_;
};

// A thin indeterminate bar in the accent colour.
class BusyBar : public QWidget {
 public:
  BusyBar() {
    setFixedHeight(4);
    animation_ = new QVariantAnimation(this);
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    animation_->setDuration(1200);
    // A loop count of -1 repeats until stop() is called; hideEvent() does that.
    animation_->setLoopCount(-1);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this] { update(); });
  }

 protected:
  // The animation runs only between show and hide, so a page that is not busy is not repainted for
  // a bar nobody sees.
  void showEvent(QShowEvent*) override { animation_->start(); }
  void hideEvent(QHideEvent*) override { animation_->stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor accent = lvTokens(this).accent;
    p.setPen(Qt::NoPen);
    p.setBrush(lumaverilWithAlpha(accent, 0.18));
    p.drawRoundedRect(rect(), 2, 2);
    const double v = animation_->currentValue().toDouble();
    const double w = width() * 0.35;
    // The segment comes in from beyond the left edge and goes out past the right one. At a width
    // of 200, w is 70 and x goes from -70 over 65 at half time to 200, so the jump back to the
    // start happens while the segment is out of sight.
    const double x = -w + (width() + w) * v;
    p.setBrush(accent);
    p.drawRoundedRect(QRectF(x, 0, w, height()), 2, 2);
  }

 private:
  QVariantAnimation* animation_ = nullptr;
};

// A box filled with `color` at 12 % and outlined at 35 %: the label small above the value bold.
class StatusTile : public QWidget {
 public:
  // The value is fixed at construction and there is no setter: to show another value,
  // refreshTiles() replaces the whole tile.
  StatusTile(const QString& key, const QString& label, LumaverilLabel::ColorRole color, const QString& value)
      : color_(std::move(color)) {
    setObjectName(key);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 8, 12, 8);
    column->setSpacing(2);
    column->addWidget(new LumaverilLabel(label, lumaverilFont(12), LumaverilLabel::secondary()));
    value_ = new LumaverilLabel(value, lumaverilFont(14, QFont::Bold), LumaverilLabel::primary());
    value_->setObjectName(key + QStringLiteral(".value"));
    column->addWidget(value_);
    // The class lives in an anonymous namespace; as a dynamic property the value can be read
    // through QObject without knowing the type.
    setProperty("text", value);
  }
  QString value() const { return value_->text(); }
  QColor toneColor() const { return color_(lvTokens(this)); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor c = toneColor();
    p.setPen(QPen(lumaverilWithAlpha(c, 0.35), 1));
    p.setBrush(lumaverilWithAlpha(c, 0.12));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  }

 private:
  LumaverilLabel::ColorRole color_;
  LumaverilLabel* value_ = nullptr;
};

// A bordered box at least 120 wide: the icon in the accent colour, the label, the value in
// bold figures.
// `valueColour`: the value's colour when it is not the primary text's (a failure's danger colour).
QWidget* metricTile(GraspGlyph glyph, const QString& label, const QString& value,
                    std::optional<LumaverilLabel::ColorRole> valueColour = std::nullopt) {
  auto* content = new QWidget();
  // The label is part of the object names. refreshResults() looks up the point count's value by
  // such a name, so a changed label has to be changed there as well.
  content->setObjectName(QStringLiteral("grasp.metric.") + label);
  content->setMinimumWidth(120);
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  row->addWidget(new GraspGlyphBox(glyph, 20, graspTokenColor(&LumaverilThemeTokens::accent)), 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  texts->addWidget(new LumaverilLabel(label, lumaverilFont(12), LumaverilLabel::secondary()));
  auto* shown = new LumaverilLabel(value, lumaverilMonoStyle(QColor(), 15, QFont::Bold).font,
                                   valueColour ? *valueColour : LumaverilLabel::primary());
  shown->setObjectName(QStringLiteral("grasp.metric.") + label + QStringLiteral(".value"));
  texts->addWidget(shown);
  row->addLayout(texts, 1);
  LumaverilGlassSurfaceOptions options;
  options.tier = LumaverilSurfaceTier::cleanCard;
  options.padding = QMargins(12, 10, 12, 10);
  options.radius = 10;
  // Returned without a parent; the layout the caller adds it to takes it over.
  return new LumaverilGlassSurface(content, options);
}

// A card: clean glass with a title row (icon optional) and a column for the content.
QWidget* card(const QString& key, const QString& title, QVBoxLayout*& column, std::optional<GraspGlyph> glyph = {}) {
  // pageCard() sets column to the layout for the card's content. The build functions pass in a
  // null pointer and add their widgets to it only after this call.
  return pageCard(key, title, column, glyph ? new GraspGlyphBox(*glyph, 20, graspTokenColor(&LumaverilThemeTokens::accent)) : nullptr);
}

QLineEdit* field(const QString& key, const QString& text, bool mono) {
  auto* edit = new QLineEdit(text);
  edit->setObjectName(key);
  edit->setMinimumHeight(36);
  edit->setFont(mono ? lumaverilMonoStyle(QColor(), 13).font : lumaverilFont(13));
  setGuiDiagnosticsRole(edit, GuiDiagnosticsRoles::textField);
  return edit;
}

// A number: shown from its start without focus, the whole of it in the tool tip; named by its
// caption (labelledInput).
QLineEdit* graspNumberField(const QString& key, const QString& text, Qt::InputMethodHints hints) {
  auto* edit = new LumaverilNumberField(QString(), text);
  edit->setObjectName(key);
  edit->setMinimumHeight(36);
  edit->setFont(lumaverilMonoStyle(QColor(), 13).font);
  // Input method hints steer an on-screen keyboard; by themselves they do not keep other
  // characters out, so the text handed to the state need not be a number.
  edit->setInputMethodHints(hints);
  return edit;
}


// takeAt() gives up ownership, so each item is deleted here. Deleting a widget's item leaves the
// widget alive, hence its own deleteLater(). A nested layout is its own item: it is emptied by the
// recursive call first, then deleted by the same delete.
void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Out of the page at once (no search finds it), deleted on a later turn.
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    if (QLayout* inner = item->layout()) clearLayout(inner);
    delete item;
  }
}

// No values give an empty string, so a cluster without an extent reads "extent=()".
QString joinedFixed(const std::vector<double>& values, int digits) {
  QStringList parts;
  for (double v : values) parts << platform::toFixed(v, digits);
  return parts.join(QStringLiteral(", "));
}

// A step that is not available gets an empty action, so a press has nothing to run. refresh()
// calls this on each pass, which means that the action is replaced every time and must not carry
// state of its own.
void setEnabledIf(LumaverilDialogButton* button, bool enabled, std::function<void()> action) {
  button->setOnPressed(enabled ? std::move(action) : std::function<void()>());
}

// A neutral inset box: the title bold, the lines in monospaced secondary text.
QWidget* compactSummaryBlock(const QStringList& lines, const QString& title) {
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  column->addWidget(new LumaverilLabel(title, lumaverilFont(14, QFont::Bold), LumaverilLabel::primary()));
  for (const QString& line : lines) {
    auto* label = new LumaverilLabel(line, lumaverilMonoStyle(QColor(), 12.5).font, LumaverilLabel::secondary());
    // Lets the user copy figures out of the summary.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(label);
  }
  return new LumaverilInsetBox(content);
}

// One scan view of the gallery: the picture from the service (a broken-image icon when it does
// not load), its index at the top left, "frame N" along the bottom.
class GalleryTile : public QWidget {
 public:
  GalleryTile(std::int64_t captureIndex, std::int64_t frameId) : index_(captureIndex), frame_(frameId) {
    setObjectName(QStringLiteral("grasp.gallery.") + QString::number(captureIndex));
    setFixedSize(PointCloudGraspScreen::kGalleryTileWidth, PointCloudGraspScreen::kGalleryHeight);
  }

  // Until load() has finished neither loaded() nor broken() is true; the tile then shows its
  // captions on plain black.
  bool loaded() const { return !image_.isNull(); }
  bool broken() const { return broken_; }

  // Static, with its arguments taken by value, because the tile may be deleted during the request:
  // the coroutine's own copies keep the client alive, and the QPointer turns null together with
  // the tile. A member coroutine would go on using a dead this.
  static QCoro::Task<void> load(QPointer<GalleryTile> tile, std::shared_ptr<QNetworkAccessManager> client, QUrl url) {
    const auto limit = PointCloudGraspScreen::kGalleryPictureTimeout.get();
    QImage image;
    try {
      const core::HttpResponse response =
          co_await core::getHttpResponseWithLimit(*client, url, limit, limit, limit, kGalleryPictureMaxBytes);
      // Another status, or a body that is no readable picture, leaves the image null just as an
      // exception does. All failures thus end in the same broken-image state below.
      if (response.statusCode == 200) image.loadFromData(response.body);
    } catch (const std::exception&) {
      // Shown as a picture that cannot be loaded.
    }
    // refreshGallery() may have replaced the strip in the meantime. Nothing suspends after this
    // check, so the tile stays valid to the end.
    if (!tile) co_return;
    tile->image_ = image;
    tile->broken_ = image.isNull();
    tile->setProperty("loaded", !image.isNull());
    tile->setProperty("broken", image.isNull());
    tile->update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const LumaverilThemeTokens& t = lvTokens(this);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 10, 10);
    // Rounds the picture, the gradient and the captions at the corners; the clip is taken off
    // again before the border is drawn.
    p.setClipPath(clip);
    p.fillRect(rect(), broken_ ? QColor(0x1E, 0x29, 0x3B) : QColor(Qt::black));
    if (!image_.isNull()) {
      // The picture covers the tile and what sticks out is cut off evenly on both sides. With a
      // tile of 160 x 100, a 640 x 480 picture would be scaled to 160 x 120 and drawn from y =
      // -10, losing 10 at the top and 10 at the bottom.
      const QSizeF scaled = QSizeF(image_.size()).scaled(size(), Qt::KeepAspectRatioByExpanding);
      p.drawImage(QRectF(QPointF((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled), image_);
    } else if (broken_) {
      paintGraspGlyph(p, GraspGlyph::brokenImage, QRectF(width() / 2.0 - 14, height() / 2.0 - 18, 28, 28),
                      QColor(255, 255, 255, 150));
    }
    // The caption on a gradient from transparent to black.
    QLinearGradient shade(0, height() - 34, 0, height());
    shade.setColorAt(0, QColor(0, 0, 0, 0));
    shade.setColorAt(1, QColor(0, 0, 0, 200));
    p.fillRect(QRectF(0, height() - 34, width(), 34), shade);
    const QFont mono = lumaverilMonoStyle(QColor(), 11.5).font;
    p.setFont(mono);
    p.setPen(Qt::white);
    p.drawText(QRectF(8, height() - 24, width() - 16, 20), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("frame ") + QString::number(frame_));
    const QString badge = QStringLiteral("#") + QString::number(index_);
    // The box behind the index follows the text's width, with 6 to each side, so indices of
    // several digits fit.
    const double w = QFontMetricsF(mono).horizontalAdvance(badge) + 12;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 150));
    p.drawRoundedRect(QRectF(6, 6, w, 20), 6, 6);
    p.setPen(Qt::white);
    p.drawText(QRectF(6, 6, w, 20), Qt::AlignCenter, badge);
    // The border comes last and unclipped, so that it lies whole over the edge of the picture.
    p.setClipping(false);
    p.setPen(QPen(t.border, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  }

 private:
  std::int64_t index_;
  std::int64_t frame_;
  QImage image_;
  bool broken_ = false;
};

}  // namespace

// ---- GraspPreviewViewport ------------------------------------------------------------------------

GraspPreviewViewport::GraspPreviewViewport(PointCloudGraspScreenState& state, QWidget* parent)
    : QWidget(parent), state_(state) {
  setObjectName(QStringLiteral("grasp.preview"));
  setFixedHeight(PointCloudGraspScreen::kPreviewHeight);
  setMinimumWidth(120);
  spinner_ = new LumaverilSpinner(26, 2.5, QColor(255, 255, 255, 220), this);
  spinner_->hide();
  // A decoded picture arrives later than the onFrame() call that submitted it. The spinner's rule
  // depends on image_, so it has to be judged again here as well as in onFrame().
  decoder_ = std::make_unique<core::CameraFrameDecoder>([this](std::shared_ptr<const core::DecodedCameraFrame> frame) {
    image_ = frame->image;
    scaled_ = frame->scaled;
    // Counts the pictures that could be decoded; a null image is not one of them.
    if (!image_.isNull()) ++pictures_;
    spinner_->setVisible(showsSpinner());
    update();
  });
  // resizeEvent() later writes the size and the pixel ratio of the view through the same pointer.
  decoder_->addArea(frameArea_);
  connect(&state_, &PointCloudGraspScreenState::previewFrameChanged, this, [this] { onFrame(); });
  // A frame the state already holds sends no further signal, so it is taken over once by hand.
  onFrame();
}

void GraspPreviewViewport::resizeEvent(QResizeEvent*) {
  // The area is in widget coordinates and the ratio turns it into device pixels: 400 x 200 at a
  // ratio of 2 covers 800 x 400 pixels of the screen.
  frameArea_->area = rect();
  frameArea_->ratio = devicePixelRatioF();
}

void GraspPreviewViewport::setHasRobot(bool hasRobot) {
  // refresh() calls this on every pass; without the check each of them would repaint the preview.
  // The flag matters only to centerText().
  if (hasRobot_ == hasRobot) return;
  hasRobot_ = hasRobot;
  update();
}

void GraspPreviewViewport::onFrame() {
  const core::GraspPreviewFrame& frame = state_.previewFrame();
  // Without bytes all that came from the last frame is dropped. shownBytes_ has to go too:
  // otherwise the same picture coming back would compare equal, would not be submitted again, and
  // the view would stay empty.
  if (!frame.bytes) {
    image_ = QImage();
    scaled_.clear();
    shownBytes_.clear();
    decoder_->clear();
  } else if (*frame.bytes != shownBytes_) {
    // The picture follows when the worker has decoded it.
    shownBytes_ = *frame.bytes;
    // image_ is left alone here, so the previous picture stays on view until the new one is
    // decoded and the view does not flicker between frames.
    decoder_->submit(shownBytes_);
  }
  // Done in every case, also for unchanged bytes, because the frame's loading flag may have
  // changed on its own.
  spinner_->setVisible(showsSpinner());
  update();
}

// Loading alone is not enough: while an older picture is on view it stays there, without a spinner
// over it.
bool GraspPreviewViewport::showsSpinner() const { return image_.isNull() && state_.previewFrame().loading; }

QString GraspPreviewViewport::centerText() const {
  // The order of the tests is the order of precedence: a picture needs no text, a missing robot
  // hides an error, and an error hides the loading text. An error that is present but empty counts
  // as none and falls through.
  if (!image_.isNull()) return QString();
  const core::GraspPreviewFrame& frame = state_.previewFrame();
  if (!hasRobot_) return QStringLiteral("请先连接机械臂，再进入视觉抓取");
  if (frame.error && !frame.error->isEmpty()) return *frame.error;
  if (frame.loading) return QStringLiteral("正在获取抓取实时画面...");
  return QStringLiteral("等待抓取实时画面");
}

QString GraspPreviewViewport::badgeText() const {
  return image_.isNull() ? QStringLiteral("等待抓取画面") : QStringLiteral("抓取实时画面");
}

void GraspPreviewViewport::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The whole capture picture, so that the scan's field of view can be judged.
  frame_.paint(p, rect(), image_, QColor(0x0B, 0x11, 0x1D), 12, &scaled_);
  if (image_.isNull()) {
    // The icon and the text below it are placed around the middle. At a height of 240 the icon
    // starts at 86 and the text at 124, which leaves 8 under an icon 30 high.
    const double iconTop = height() / 2.0 - 34;
    if (showsSpinner()) {
      // The spinner is a child widget and paints itself; only its position is set here. As this
      // happens at each paint, it stays centred after a resize without a layout.
      spinner_->move((width() - spinner_->width()) / 2, static_cast<int>(iconTop));
    } else {
      paintGraspGlyph(p, GraspGlyph::iris, QRectF(width() / 2.0 - 15, iconTop, 30, 30), QColor(255, 255, 255, 170));
    }
    p.setPen(QColor(255, 255, 255, 200));
    p.setFont(lumaverilFont(13));
    p.drawText(QRectF(16, iconTop + 38, width() - 32, 60), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
               centerText());
  }
  const QString badge = badgeText();
  const QFont font = lumaverilFont(12, QFont::Medium);
  // The pill is the text's width plus 10 on each side; its radius of 12 is half its height of 24,
  // which makes the ends round.
  const double w = QFontMetricsF(font).horizontalAdvance(badge) + 20;
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 140));
  p.drawRoundedRect(QRectF(10, 10, w, 24), 12, 12);
  p.setFont(font);
  p.setPen(image_.isNull() ? QColor(255, 255, 255, 200) : lvTokens(this).accent);
  p.drawText(QRectF(10, 10, w, 24), Qt::AlignCenter, badge);
}

// ---- the page ------------------------------------------------------------------------------------

PointCloudGraspScreen::PointCloudGraspScreen(QWidget* parent)
    : PointCloudGraspScreen(platform::rootContainer(), parent) {}

// The order in here matters. The state comes first, because the cards read their initial texts
// from it and connect to it. The cards come before the signals, because refresh() writes to all of
// them. start() comes after the connection, so that a change it makes reaches the page. With
// liveView false a plain box takes the place of the 3D view and no scene view is created.
PointCloudGraspScreen::PointCloudGraspScreen(platform::ProviderContainer& container, QWidget* parent, bool liveView)
    : ShellPage(parent), container_(container), liveView_(liveView) {
  setObjectName(QStringLiteral("screen.grasp"));
  setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::pageFrame);
  // One client serves all gallery pictures, so the destructor can abort whatever is still running
  // with a single call.
  galleryClient_.reset(core::createDirectNetworkAccessManager());

  state_ = new PointCloudGraspScreenState(container_, this);
  // The callbacks below are stored beyond this constructor. Through the weak pointer they answer
  // "not active" and a null parent once the page is gone.
  QPointer<PointCloudGraspScreen> self(this);
  state_->isRouteActive = [self] { return self && PageNavigator::isRouteActive(self); };
  state_->dialogParent = [self]() -> QWidget* { return self.data(); };

  auto* body = new QWidget();
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(16, 12, 16, 0);
  column->setSpacing(12);

  // Header bar.
  auto* bar = new QHBoxLayout();
  bar->setSpacing(10);
  auto* back = new PageBackButton(QStringLiteral("grasp.back"));
  connect(back, &QAbstractButton::clicked, this, [self] {
    if (self && PageNavigator::canPopRoute(self)) PageNavigator::maybePopRoute(self);
  });
  bar->addWidget(back);
  auto* title = new LumaverilLabel(QStringLiteral("视觉抓取"), lumaverilFont(18, lumaverilEmphasisWeight()),
                                   LumaverilLabel::primary());
  title->setObjectName(QStringLiteral("grasp.title"));
  bar->addWidget(title, 1);
  column->addLayout(bar);

  // The list of cards.
  list_ = new QScrollArea();
  list_->setObjectName(QStringLiteral("grasp.list"));
  list_->setWidgetResizable(true);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  list_->viewport()->setAutoFillBackground(false);
  // Wheel events reach a scroll area at its viewport, so the filter has to sit there and not on
  // the area itself.
  list_->viewport()->installEventFilter(this);
  setGuiDiagnosticsRole(list_->viewport(), GuiDiagnosticsRoles::scrollViewport);
  auto* cards = new QWidget();
  auto* cardColumn = new QVBoxLayout(cards);
  cardColumn->setContentsMargins(0, 4, 0, 24);
  cardColumn->setSpacing(14);
  cardColumn->addWidget(buildIntroCard());
  cardColumn->addWidget(buildServiceCard());
  cardColumn->addWidget(buildScanCard());
  cardColumn->addWidget(buildWorkflowCard());
  cardColumn->addWidget(buildVisualizationCard());
  cardColumn->addWidget(buildResultCard());
  // On a tall window the stretch takes the spare height; without it the cards would be pulled
  // apart to fill the page.
  cardColumn->addStretch(1);
  list_->setWidget(cards);
  // setWidget() switches autoFillBackground on, so this line has to come after it.
  cards->setAutoFillBackground(false);  // the backdrop shows through
  column->addWidget(list_, 1);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->addWidget(new LumaverilStudioBackdrop(body));

  connect(state_, &PointCloudGraspScreenState::changed, this, [this] { refresh(); });
  listener_ = new platform::ProviderListener(this);
  // The robot is not part of the state object, so its change does not come through the changed
  // signal and needs a listener of its own.
  listener_->listen(container_, core::selectedRobotProvider, [this](const auto&) { refresh(); });
  state_->setAttached(true);
  state_->start();
  // Sets texts, visibility and button actions for the first time, even if start() signalled no
  // change.
  refresh();
}

PointCloudGraspScreen::~PointCloudGraspScreen() {
  // Nothing of this widget answers a provider any more: what follows may start provider waves.
  if (listener_ != nullptr) listener_->clear();
  // Done here, while the page's own members still exist. The state is a child object and would
  // otherwise be cleared away only later, by the base class's destructor.
  state_->dispose();
  // Each running GalleryTile::load() holds a share of the client, so merely letting go of it here
  // would not end the requests.
  if (galleryClient_) core::abortHttpRequests(*galleryClient_);
}

void PointCloudGraspScreen::showEvent(QShowEvent* event) {
  ShellPage::showEvent(event);
  // Showing the page again, for instance on coming back from another page, must not repeat the
  // first-time step below.
  if (firstShown_) return;
  firstShown_ = true;
  // After the first frame.
  QPointer<PointCloudGraspScreenState> state(state_);
  // A queued call runs once control is back in the event loop. With the page as its context
  // object, it is dropped if the page is destroyed before that.
  QMetaObject::invokeMethod(this, [state] {
    if (state) state->_syncCaptureTarget();
  }, Qt::QueuedConnection);
}

// Serves three watched widgets: the list's viewport for the wheel, the 3D view's holder for
// entering and leaving, and the model row for its width. Only a wheel turn over the 3D view is
// swallowed (true); the other events go on to their widget.
bool PointCloudGraspScreen::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_->viewport() && event->type() == QEvent::Wheel) {
    // While the pointer is over the 3D view the wheel zooms the cloud: the list stays put.
    if (state_->pointerOverScene()) return true;
    auto* wheel = static_cast<QWheelEvent*>(event);
    // Pulling further at the top asks for the service's health again.
    QScrollBar* bar = list_->verticalScrollBar();
    if (bar->value() == bar->minimum() && wheel->angleDelta().y() > 0) {
      // Upward turns are added up while the list stands at its top. A usual wheel notch is 120, so
      // the third one in a row reaches 360, starts the health check and sets the sum back to 0. A
      // downward turn, or one away from the top, also starts the count anew.
      pullDelta_ += wheel->angleDelta().y();
      if (pullDelta_ >= 360) {
        pullDelta_ = 0;
        platform::detach(state_->_refreshHealth(), QStringLiteral("grasp.refresh"));
      }
    } else {
      pullDelta_ = 0;
    }
    // The list still gets the event and scrolls as usual; counting the pull takes nothing away
    // from it.
    return false;
  }
  if (watched == sceneHolder_) {
    // This flag is what the wheel branch above and listScrolls() go by.
    if (event->type() == QEvent::Enter) state_->setPointerOverScene(true);
    if (event->type() == QEvent::Leave) state_->setPointerOverScene(false);
  }
  if (watched == modelRow_ && event->type() == QEvent::Resize) {
    const bool wide = static_cast<QResizeEvent*>(event)->size().width() >= kModelRowSideBySideWidth;
    const QBoxLayout::Direction direction = wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    // Resize events come in quick succession while a window is dragged, and a change of direction
    // makes the layout start over. So the layout is touched only when the width crosses the limit.
    if (modelRowLayout_->direction() != direction) {
      modelRowLayout_->setDirection(direction);
      // Beside the field, the button lines up with the bottom of the input and not with its
      // caption; below the field, it stands at the right.
      modelRowLayout_->setAlignment(pickButton_, wide ? Qt::Alignment(Qt::AlignBottom) : Qt::Alignment(Qt::AlignRight));
    }
  }
  return ShellPage::eventFilter(watched, event);
}

bool PointCloudGraspScreen::listScrolls() const { return !state_->pointerOverScene(); }

bool PointCloudGraspScreen::modelRowSideBySide() const {
  return modelRowLayout_->direction() == QBoxLayout::LeftToRight;
}

// No scene view is created when the page was built with liveView false, so callers must be ready
// for null.
core::PointCloudSceneView* PointCloudGraspScreen::sceneView() const { return scene_; }

std::optional<core::TextMap> PointCloudGraspScreen::selectedRobot() const {
  // Gives the value as it is now; later changes are announced by the listener set up in the
  // constructor.
  return container_.read(core::selectedRobotProvider);
}

QString PointCloudGraspScreen::galleryPictureUrl(const QString& serviceText, const QString& sessionId,
                                                 std::int64_t captureIndex) {
  QString base = serviceText.trimmed();
  // Takes off one trailing slash, because the path added below begins with its own. For a service
  // text "base/" with blanks around it, session "s1" and index 2, the result is
  // "base/api/point-cloud-grasp/session/s1/capture/2/preview.jpg".
  if (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base + QStringLiteral("/api/point-cloud-grasp/session/") + sessionId + QStringLiteral("/capture/") +
         QString::number(captureIndex) + QStringLiteral("/preview.jpg");
}

// ---- cards ---------------------------------------------------------------------------------------

QWidget* PointCloudGraspScreen::buildIntroCard() {
  QVBoxLayout* column = nullptr;
  QWidget* surface = card(QStringLiteral("grasp.card.intro"), QStringLiteral("点云抓取工作流"), column, GraspGlyph::eye);
  auto* text = new LumaverilParagraph(QStringLiteral("支持多帧扫描、点云重建、桌面分割与 ICP 位姿拟合。"),
                                      lumaverilFont(13.5), LumaverilLabel::secondary());
  column->addWidget(text);
  auto* hints = new QWidget();
  auto* wrap = new LumaverilWrapLayout(hints, 8);
  for (const char* hint : {"1. 检查服务", "2. 开始扫描", "3. 重建 / 分割", "4. 模型拟合"}) {
    // _WorkflowHintChip
    auto* label = new LumaverilLabel(QString::fromUtf8(hint), lumaverilFont(12), LumaverilLabel::secondary());
    LumaverilInsetBoxOptions options;
    options.padding = QMargins(10, 4, 10, 4);
    options.radius = 12;
    wrap->addWidget(new LumaverilInsetBox(label, options));
  }
  column->addWidget(hints);

  // The busy box and the notice and error boxes are part of the card from the start; refresh()
  // shows and hides them, and the call at the end of the constructor settles them for the first
  // time.
  busyBox_ = new QWidget();
  busyBox_->setObjectName(QStringLiteral("grasp.busy"));
  auto* busyColumn = new QVBoxLayout(busyBox_);
  busyColumn->setContentsMargins(0, 0, 0, 0);
  busyColumn->setSpacing(6);
  busyColumn->addWidget(new BusyBar());
  busyText_ = new LumaverilLabel(QString(), lumaverilFont(13, QFont::Medium), graspTokenColor(&LumaverilThemeTokens::accent));
  busyText_->setObjectName(QStringLiteral("grasp.busy-message"));
  busyColumn->addWidget(busyText_);
  column->addWidget(busyBox_);

  // Makes the notice and the error box alike. The box and its text are handed out through separate
  // references, because refresh() shows or hides the one and writes the other.
  const auto toned = [&](const QString& key, LumaverilTone tone, LumaverilInsetBox*& box, LumaverilParagraph*& text,
                         QColor LumaverilThemeTokens::*color) {
    text = new LumaverilParagraph(QString(), lumaverilFont(13.5, QFont::Medium), graspTokenColor(color));
    text->setObjectName(key);
    LumaverilInsetBoxOptions options;
    options.tone = tone;
    box = new LumaverilInsetBox(text, options);
    column->addWidget(box);
  };
  toned(QStringLiteral("grasp.notice"), LumaverilTone::success, noticeBox_, noticeText_, &LumaverilThemeTokens::success);
  toned(QStringLiteral("grasp.error"), LumaverilTone::danger, errorBox_, errorText_, &LumaverilThemeTokens::danger);
  return surface;
}

QWidget* PointCloudGraspScreen::buildServiceCard() {
  QVBoxLayout* column = nullptr;
  QWidget* surface = card(QStringLiteral("grasp.card.service"), QStringLiteral("本地工作站服务"), column);
  serviceField_ = field(QStringLiteral("grasp.service-url"), state_->serviceUrlText(), true);
  serviceField_->setPlaceholderText(core::kGraspDefaultServiceUrl);
  // textEdited comes only from typing, not from setText(). With textChanged, the text that
  // refresh() puts in would be written back to the state.
  connect(serviceField_, &QLineEdit::textEdited, this, [this](const QString& text) { state_->setServiceUrlText(text); });
  column->addWidget(labelledInput(QStringLiteral("Service URL"), serviceField_));

  auto* row = new QHBoxLayout();
  row->setSpacing(10);
  LumaverilDialogButtonIconOptions check;
  check.icon = graspIcon(GraspGlyph::health);
  // Built without an action; setEnabledIf() supplies one at each refresh, depending on whether the
  // state is busy.
  checkButton_ = LumaverilDialogButton::outlined(QStringLiteral("检查服务"), {}, check);
  checkButton_->setObjectName(QStringLiteral("grasp.check-service"));
  setGuiDiagnosticsRole(checkButton_, GuiDiagnosticsRoles::pushButton);
  row->addWidget(checkButton_);
  LumaverilStatusPillOptions pill;
  pill.dot = true;
  healthPill_ = new LumaverilStatusPill(QString(), pill);
  healthPill_->setObjectName(QStringLiteral("grasp.health-pill"));
  row->addWidget(healthPill_);
  row->addStretch(1);
  column->addLayout(row);

  // Stays empty here: refreshTiles() fills the row, and refresh() hides it as long as there is no
  // health answer.
  healthTiles_ = new QWidget();
  healthTilesRow_ = new QHBoxLayout(healthTiles_);
  healthTilesRow_->setContentsMargins(0, 0, 0, 0);
  healthTilesRow_->setSpacing(10);
  column->addWidget(healthTiles_);
  auto* messageHolder = new QWidget();
  healthMessageRow_ = new QVBoxLayout(messageHolder);
  healthMessageRow_->setContentsMargins(0, 0, 0, 0);
  column->addWidget(messageHolder);
  return surface;
}

QWidget* PointCloudGraspScreen::buildScanCard() {
  QVBoxLayout* column = nullptr;
  QWidget* surface = card(QStringLiteral("grasp.card.scan"), QStringLiteral("扫描采集"), column);

  // _buildInfoRow
  auto* info = new QWidget();
  auto* infoColumn = new QVBoxLayout(info);
  infoColumn->setContentsMargins(0, 0, 0, 0);
  infoColumn->setSpacing(2);
  infoColumn->addWidget(new LumaverilLabel(QStringLiteral("当前机器人"), lumaverilFont(12), LumaverilLabel::secondary()));
  robotText_ = new LumaverilLabel(QString(), lumaverilMonoStyle(QColor(), 13.5).font, LumaverilLabel::primary());
  robotText_->setObjectName(QStringLiteral("grasp.robot"));
  robotText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  setGuiDiagnosticsRole(robotText_, GuiDiagnosticsRoles::selectableText);
  infoColumn->addWidget(robotText_);
  auto* infoRow = new QHBoxLayout();
  infoRow->setSpacing(12);
  infoRow->addWidget(info, 1);
  runtimeTileHolder_ = new QWidget();
  runtimeTileRow_ = new QHBoxLayout(runtimeTileHolder_);
  runtimeTileRow_->setContentsMargins(0, 0, 0, 0);
  infoRow->addWidget(runtimeTileHolder_);
  column->addLayout(infoRow);

  // Follows the state's preview frames by its own connection; all that refresh() has to tell it is
  // whether a robot is selected.
  preview_ = new GraspPreviewViewport(*state_);
  column->addWidget(preview_);

  auto* fields = new QHBoxLayout();
  fields->setSpacing(10);
  // The state keeps the count and both times as the user typed them, as text. A half-typed number
  // such as "0." therefore survives a refresh.
  countField_ = graspNumberField(QStringLiteral("grasp.count"), state_->captureCountText(), Qt::ImhDigitsOnly);
  connect(countField_, &QLineEdit::textEdited, this, [this](const QString& t) { state_->setCaptureCountText(t); });
  intervalField_ =
      graspNumberField(QStringLiteral("grasp.interval"), state_->intervalText(), Qt::ImhFormattedNumbersOnly);
  connect(intervalField_, &QLineEdit::textEdited, this, [this](const QString& t) { state_->setIntervalText(t); });
  settleField_ = graspNumberField(QStringLiteral("grasp.settle"), state_->settleText(), Qt::ImhFormattedNumbersOnly);
  connect(settleField_, &QLineEdit::textEdited, this, [this](const QString& t) { state_->setSettleText(t); });
  fields->addWidget(labelledInput(QStringLiteral("帧数"), countField_), 1);
  fields->addWidget(labelledInput(QStringLiteral("间隔(s)"), intervalField_), 1);
  fields->addWidget(labelledInput(QStringLiteral("首帧等待(s)"), settleField_), 1);
  column->addLayout(fields);

  LumaverilDialogButtonPrimaryOptions scan;
  scan.icon = graspIcon(GraspGlyph::camera);
  scanButton_ = LumaverilDialogButton::primary(QStringLiteral("开始扫描"), {}, scan);
  scanButton_->setObjectName(QStringLiteral("grasp.scan"));
  setGuiDiagnosticsRole(scanButton_, GuiDiagnosticsRoles::pushButton);
  auto* scanRow = new QHBoxLayout();
  scanRow->addWidget(scanButton_);
  scanRow->addStretch(1);
  column->addLayout(scanRow);

  // Tiles and gallery share one box, so that refresh() can hide both while there is no scan
  // result.
  scanSummary_ = new QWidget();
  auto* summaryColumn = new QVBoxLayout(scanSummary_);
  summaryColumn->setContentsMargins(0, 0, 0, 0);
  summaryColumn->setSpacing(10);
  auto* scanTiles = new QWidget();
  scanTilesRow_ = new LumaverilWrapLayout(scanTiles, 10);
  summaryColumn->addWidget(scanTiles);
  gallery_ = new QScrollArea();
  gallery_->setObjectName(QStringLiteral("grasp.gallery"));
  // The 14 beyond the tiles' height are for the horizontal scroll bar. The vertical bar is off, so
  // a bar lying over the tiles would cover their lower edge for good.
  gallery_->setFixedHeight(kGalleryHeight + 14);
  gallery_->setFrameShape(QFrame::NoFrame);
  // The strip keeps its own size and can be wider than the view, which is what makes it scroll.
  // refreshGallery() must therefore size it itself.
  gallery_->setWidgetResizable(false);
  gallery_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  gallery_->viewport()->setAutoFillBackground(false);
  summaryColumn->addWidget(gallery_);
  column->addWidget(scanSummary_);
  return surface;
}

QWidget* PointCloudGraspScreen::buildWorkflowCard() {
  QVBoxLayout* column = nullptr;
  QWidget* surface = card(QStringLiteral("grasp.card.workflow"), QStringLiteral("处理流程"), column);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(10);
  // Builds the three step buttons with equal shares of the row. They get no action here; refresh()
  // gives them one as soon as the step before has a result.
  const auto filled = [&](const QString& key, const QString& label, GraspGlyph glyph) {
    LumaverilDialogButtonPrimaryOptions options;
    options.icon = graspIcon(glyph);
    LumaverilDialogButton* button = LumaverilDialogButton::primary(label, {}, options);
    button->setObjectName(key);
    setGuiDiagnosticsRole(button, GuiDiagnosticsRoles::pushButton);
    buttons->addWidget(button, 1);
    return button;
  };
  reconstructButton_ = filled(QStringLiteral("grasp.reconstruct"), QStringLiteral("重建"), GraspGlyph::blur);
  segmentButton_ = filled(QStringLiteral("grasp.segment"), QStringLiteral("分割"), GraspGlyph::scatter);
  fitButton_ = filled(QStringLiteral("grasp.fit"), QStringLiteral("拟合"), GraspGlyph::focus);
  column->addLayout(buttons);

  modelRow_ = new QWidget();
  // Starts stacked, as for a narrow page; eventFilter() turns the row sideways once a resize shows
  // that there is room.
  modelRowLayout_ = new QBoxLayout(QBoxLayout::TopToBottom, modelRow_);
  modelRowLayout_->setContentsMargins(0, 0, 0, 0);
  modelRowLayout_->setSpacing(10);
  modelField_ = field(QStringLiteral("grasp.model-path"), QString(), true);
  modelField_->setPlaceholderText(QStringLiteral("/path/to/object_model.ply"));
  connect(modelField_, &QLineEdit::textEdited, this, [this](const QString& t) { state_->setModelPathText(t); });
  modelRowLayout_->addWidget(labelledInput(QStringLiteral("目标模型路径"), modelField_), 1);
  LumaverilDialogButtonIconOptions pick;
  pick.icon = graspIcon(GraspGlyph::folder);
  pickButton_ = LumaverilDialogButton::outlined(QStringLiteral("选择模型"), {}, pick);
  pickButton_->setObjectName(QStringLiteral("grasp.pick-model"));
  setGuiDiagnosticsRole(pickButton_, GuiDiagnosticsRoles::pushButton);
  modelRowLayout_->addWidget(pickButton_, 0, Qt::AlignRight | Qt::AlignBottom);
  modelRow_->installEventFilter(this);
  column->addWidget(modelRow_);

  clusterBox_ = new LumaverilComboBox();
  clusterBox_->setObjectName(QStringLiteral("grasp.cluster"));
  clusterBox_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  clusterBox_->setMinimumContentsLength(12);
  clusterBox_->setMinimumHeight(36);
  clusterBox_->setPlaceholderText(QStringLiteral("选择聚类"));
  setGuiDiagnosticsRole(clusterBox_, GuiDiagnosticsRoles::dropdownButton);
  // activated comes from the user's choice only. refreshClusters() sets the current index on every
  // pass, and with currentIndexChanged each pass would select a cluster in the state.
  connect(clusterBox_, &QComboBox::activated, this, [this](int index) {
    const QVariant rank = clusterBox_->itemData(index);
    // The state knows clusters by rank, not by row, so the rank travels as the item's data. The
    // busy test holds even for a choice made before the box has been disabled.
    if (rank.isValid() && !state_->busy()) state_->selectCluster(rank.toLongLong());
  });
  column->addWidget(labelledInput(QStringLiteral("选择聚类"), clusterBox_));
  return surface;
}

QWidget* PointCloudGraspScreen::buildVisualizationCard() {
  QVBoxLayout* column = nullptr;
  QWidget* surface = card(QStringLiteral("grasp.card.visualization"), QStringLiteral("点云 3D 视图"), column);
  viewCaption_ = new LumaverilLabel(QString(), lumaverilFont(13), LumaverilLabel::secondary());
  viewCaption_->setObjectName(QStringLiteral("grasp.view-caption"));
  viewCaption_->setWordWrap(true);
  column->addWidget(viewCaption_);
  auto* chip = new FilterChip(QStringLiteral("显示机械臂参考"), GraspGlyph::machine);
  chip->setObjectName(QStringLiteral("grasp.arm-reference"));
  // Set before the connection below, so that the initial value is not sent back to the state.
  chip->setChecked(state_->showArmReference());
  // toggled also comes from the setChecked() in refresh(). That does no harm, since the value is
  // then the one the state already has and refresh() makes the call only on a difference.
  connect(chip, &QAbstractButton::toggled, this, [this](bool on) { state_->setShowArmReference(on); });
  armChip_ = chip;
  auto* chipRow = new QHBoxLayout();
  chipRow->addWidget(chip);
  chipRow->addStretch(1);
  column->addLayout(chipRow);

  sceneHolder_ = new QWidget();
  sceneHolder_->setObjectName(QStringLiteral("grasp.scene"));
  sceneHolder_->setFixedHeight(kSceneHeight);
  sceneHolder_->setAttribute(Qt::WA_Hover);
  sceneHolder_->installEventFilter(this);
  auto* holderLayout = new QVBoxLayout(sceneHolder_);
  holderLayout->setContentsMargins(0, 0, 0, 0);
  // Only the container and the arm switch are given at first; the cloud's path, the cluster and
  // the fit follow with setParams() in refresh().
  if (liveView_) {
    core::PointCloudSceneViewParams params;
    params.container = &container_;
    params.showArmModel = state_->showArmReference();
    scene_ = new core::PointCloudSceneView(params);
    // A cloud that fails (or loads after failing) changes the point count's tile.
    connect(scene_, &core::PointCloudSceneView::loadFailureChanged, this, [this] { refreshResults(); });
    holderLayout->addWidget(scene_);
  } else {
    // The box fills the holder's fixed height, so the card looks and scrolls the same without a
    // scene view.
    auto* placeholder = new LumaverilInsetBox();
    holderLayout->addWidget(placeholder);
  }
  column->addWidget(sceneHolder_);

  metrics_ = new QWidget();
  metricsRow_ = new LumaverilWrapLayout(metrics_, 10);
  column->addWidget(metrics_);
  return surface;
}

QWidget* PointCloudGraspScreen::buildResultCard() {
  QVBoxLayout* column = nullptr;
  QWidget* surface = card(QStringLiteral("grasp.card.results"), QStringLiteral("结果摘要"), column);
  auto* holder = new QWidget();
  holder->setObjectName(QStringLiteral("grasp.results"));
  resultsColumn_ = new QVBoxLayout(holder);
  resultsColumn_->setContentsMargins(0, 0, 0, 0);
  resultsColumn_->setSpacing(10);
  column->addWidget(holder);
  return surface;
}

// ---- refresh -------------------------------------------------------------------------------------

void PointCloudGraspScreen::refresh() {
  ++refreshCount_;
  // A pass runs on every change signal, down to single key strokes, so it has to be cheap when
  // little has changed: input fields are written only on a difference, and the helper functions
  // compare keys before they rebuild anything.
  PointCloudGraspScreenState& s = *state_;
  const std::optional<core::TextMap> robot = selectedRobot();
  const bool busy = s.busy();
  QPointer<PointCloudGraspScreenState> state(state_);
  // Turns a member coroutine of the state into a button action. The action is stored in the button
  // and so checks the weak pointer when pressed; detach() starts the coroutine without anyone
  // waiting for it.
  const auto run = [state](auto operation) {
    return [state, operation] {
      if (state) platform::detach(((*state).*operation)(), QStringLiteral("grasp.step"));
    };
  };

  // Intro card.
  busyBox_->setVisible(busy);
  // A state that is busy without a message still shows a text next to the bar.
  busyText_->setText(s.busyMessage().value_or(QStringLiteral("处理中...")));
  noticeBox_->setVisible(s.notice().has_value());
  noticeText_->setText(s.notice().value_or(QString()));
  errorBox_->setVisible(s.error().has_value());
  errorText_->setText(s.error().value_or(QString()));

  // Service card.
  if (serviceField_->text() != s.serviceUrlText()) serviceField_->setText(s.serviceUrlText());
  setEnabledIf(checkButton_, !busy, run(&PointCloudGraspScreenState::_refreshHealth));
  const std::optional<core::PointCloudGraspServiceHealth>& health = s.health();
  healthPill_->setVisible(health.has_value());
  healthTiles_->setVisible(health.has_value());
  if (health) {
    // A service that answers but is not ready is shown in its own words, in the warning tone.
    healthPill_->setLabel(health->ok ? QStringLiteral("已就绪") : health->status);
    healthPill_->setTone(health->ok ? LumaverilTone::success : LumaverilTone::warning);
  }
  // Called even without a health answer, because the runtime tile and the scan tiles are made
  // there too.
  refreshTiles();

  // Scan card.
  if (robot) {
    // A robot entry may lack one of the two values; the dashes keep the line's form, as in "-- @
    // --".
    const QString serial = core::textMapValue(*robot, QStringLiteral("serial")).value_or(QStringLiteral("--"));
    const QString ip = core::textMapValue(*robot, QStringLiteral("ip")).value_or(QStringLiteral("--"));
    robotText_->setText(serial + QStringLiteral(" @ ") + ip);
  } else {
    robotText_->setText(QStringLiteral("未连接"));
  }
  preview_->setHasRobot(robot.has_value());
  if (countField_->text() != s.captureCountText()) countField_->setText(s.captureCountText());
  if (intervalField_->text() != s.intervalText()) intervalField_->setText(s.intervalText());
  if (settleField_->text() != s.settleText()) settleField_->setText(s.settleText());
  if (robot && !busy) {
    // The action takes a copy, so a scan starts with the robot that was selected at this pass.
    // When another is chosen, the listener calls refresh() and the action is replaced.
    const core::TextMap map = *robot;
    scanButton_->setOnPressed([state, map] {
      if (state) platform::detach(state->_startScan(map), QStringLiteral("grasp.scan"));
    });
  } else {
    scanButton_->setOnPressed({});
  }
  scanSummary_->setVisible(s.scanResult().has_value());
  refreshGallery();

  // Workflow card.
  setEnabledIf(reconstructButton_, !busy && s.scanResult(), run(&PointCloudGraspScreenState::_runReconstruction));
  setEnabledIf(segmentButton_, !busy && s.reconstructionResult(), run(&PointCloudGraspScreenState::_runSegmentation));
  setEnabledIf(fitButton_, !busy && s.segmentationResult(), run(&PointCloudGraspScreenState::_runPoseFit));
  setEnabledIf(pickButton_, !busy, run(&PointCloudGraspScreenState::_pickModelPath));
  if (modelField_->text() != s.modelPathText()) modelField_->setText(s.modelPathText());
  refreshClusters();

  // Visualization card.
  const std::optional<QString> scenePath = s._pointCloudScenePath();
  viewCaption_->setText(scenePath ? QStringLiteral("拖拽旋转视角，滚轮缩放点云。")
                                  : QStringLiteral("重建后显示点云，分割与拟合后叠加聚类及坐标系。"));
  if (armChip_->isChecked() != s.showArmReference()) armChip_->setChecked(s.showArmReference());
  if (scene_) {
    // Built afresh at each pass, so that a path, cluster or matrix the state has dropped becomes
    // unset in the view too and does not linger from the pass before.
    core::PointCloudSceneViewParams params;
    params.container = &container_;
    params.scenePath = scenePath;
    params.versionKey = s._pointCloudSceneVersionKey();
    params.clusterPath = s._highlightedClusterPath();
    if (s.poseFitResult()) params.fitMatrix = s.poseFitResult()->matrix;
    params.showArmModel = s.showArmReference();
    scene_->setParams(params);
  }
  refreshResults();
}

void PointCloudGraspScreen::refreshTiles() {
  const PointCloudGraspScreenState& s = *state_;
  const std::optional<core::PointCloudGraspServiceHealth>& health = s.health();
  const bool ok = health && health->ok;
  // The dash keeps "no scan" apart from a scan with a count of 0.
  const QString scanKey = s.scanResult() ? QString::number(s.scanResult()->captureCount) : QStringLiteral("-");
  const QString robotIp = [&] {
    const std::optional<core::TextMap> robot = selectedRobot();
    // An ip that is missing or consists of blanks counts as no robot here: the runtime tile goes
    // by the address, not by whether an entry is selected.
    return robot ? core::textMapValue(*robot, QStringLiteral("ip")).value_or(QString()).trimmed() : QString();
  }();
  const QString key = QStringList{health ? QStringLiteral("h") : QString(),
                                  health && health->message ? *health->message : QStringLiteral("<none>"),
                                  health && health->open3dReady ? (*health->open3dReady ? "1" : "0") : "-",
                                  s._currentSessionId(), s._currentStage(), ok ? "ok" : "no", scanKey,
                                  robotIp.isEmpty() ? "off" : "on"}
                          .join(QLatin1Char('|'));
  if (key == tilesShown_) return;
  tilesShown_ = key;

  clearLayout(healthTilesRow_);
  if (health) {
    const std::optional<bool> open3d = health->open3dReady;
    // Three cases: no statement from the service, installed, not installed.
    const QString value = !open3d ? QStringLiteral("未知") : *open3d ? QStringLiteral("已安装") : QStringLiteral("未安装");
    // Comparing the optional with false is true only when it holds false. An unknown state is
    // therefore shown in the info colour and not as a warning.
    healthTilesRow_->addWidget(new StatusTile(QStringLiteral("grasp.tile.open3d"), QStringLiteral("Open3D"),
                                              graspTokenColor(open3d == false ? &LumaverilThemeTokens::warning
                                                                         : &LumaverilThemeTokens::info),
                                              value), 1);
    auto* session = new StatusTile(QStringLiteral("grasp.tile.session"), QStringLiteral("当前会话"),
                                   graspTokenColor(&LumaverilThemeTokens::info), s._currentSessionLabel());
    // The label is the id's start; the tile's tool tip gives it whole.
    session->setToolTip(s._currentSessionId());
    healthTilesRow_->addWidget(session, 1);
    healthTilesRow_->addWidget(new StatusTile(QStringLiteral("grasp.tile.stage"), QStringLiteral("当前阶段"),
                                              graspTokenColor(&LumaverilThemeTokens::success), s._currentStage()), 1);
  }
  // The health's message: secondary when ready, else in the warning colour.
  clearLayout(healthMessageRow_);
  // A missing message and an empty one are treated alike: no label is added and the row takes up
  // no space.
  const QString message = health && health->message ? *health->message : QString();
  if (!message.isEmpty()) {
    auto* label = new LumaverilLabel(message, lumaverilFont(13),
                                     ok ? LumaverilLabel::secondary() : graspTokenColor(&LumaverilThemeTokens::warning));
    label->setObjectName(QStringLiteral("grasp.health-message"));
    label->setWordWrap(true);
    healthMessageRow_->addWidget(label);
  }

  clearLayout(runtimeTileRow_);
  // Unlike the groups around it, this row has exactly one tile in every state.
  runtimeTileRow_->addWidget(new StatusTile(
      QStringLiteral("grasp.runtime"), QStringLiteral("抓取 Runtime"),
      graspTokenColor(robotIp.isEmpty() ? &LumaverilThemeTokens::warning : &LumaverilThemeTokens::success),
      robotIp.isEmpty() ? QStringLiteral("未连接") : QStringLiteral("已连接")));

  clearLayout(scanTilesRow_);
  if (s.scanResult()) {
    scanTilesRow_->addWidget(metricTile(GraspGlyph::camera, QStringLiteral("采集帧数"),
                                        QString::number(s.scanResult()->captureCount)));
    QWidget* session = metricTile(GraspGlyph::layers, QStringLiteral("当前会话"), s._currentSessionLabel());
    session->setToolTip(s._currentSessionId());
    scanTilesRow_->addWidget(session);
  }
}

void PointCloudGraspScreen::refreshGallery() {
  const std::optional<core::PointCloudScanResult>& scan = state_->scanResult();
  QString key;
  if (scan) {
    // The service text is part of the key, so after a change of address the pictures are fetched
    // again. A scan with two captures gives, say, "base|s1|0:17|1:21", each pair being index and
    // frame.
    key = state_->serviceUrlText().trimmed() + QLatin1Char('|') + scan->sessionId;
    for (const core::PointCloudScanCaptureInfo& capture : scan->captures) {
      key += QLatin1Char('|') + QString::number(capture.captureIndex) + QLatin1Char(':') + QString::number(capture.frameId);
    }
  }
  // Without this check every refresh would download all pictures again. With no scan the key is
  // empty, so a strip left from an earlier scan is replaced by an empty one.
  if (key == galleryShown_) return;
  galleryShown_ = key;
  auto* strip = new QWidget();
  auto* row = new QHBoxLayout(strip);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  if (scan) {
    for (const core::PointCloudScanCaptureInfo& capture : scan->captures) {
      auto* tile = new GalleryTile(capture.captureIndex, capture.frameId);
      row->addWidget(tile);
      const QUrl url(galleryPictureUrl(state_->serviceUrlText(), scan->sessionId, capture.captureIndex));
      // Each tile loads on its own, so a slow or failed picture does not hold up the others.
      platform::detach(GalleryTile::load(QPointer<GalleryTile>(tile), galleryClient_, url),
                       QStringLiteral("grasp.gallery"));
    }
  }
  // The scroll area does not resize its widget, so the strip takes its size from the layout here:
  // three tiles come to three tile widths plus two gaps of 10. It has to follow the last
  // addWidget().
  strip->adjustSize();
  gallery_->setWidget(strip);  // the previous strip is deleted
  // As for the cards, this comes after setWidget(), which switches the filling on.
  strip->setAutoFillBackground(false);
}

void PointCloudGraspScreen::refreshClusters() {
  const PointCloudGraspScreenState& s = *state_;
  const std::vector<core::PointCloudClusterInfo> clusters =
      s.segmentationResult() ? s.segmentationResult()->clusters : std::vector<core::PointCloudClusterInfo>{};
  QStringList texts;
  for (const core::PointCloudClusterInfo& cluster : clusters) {
    QStringList centre;
    for (double v : cluster.centroidXyz) centre << platform::toFixed(v, 3);
    texts << QStringLiteral("聚类 ") + QString::number(cluster.rank) + QStringLiteral(" | ") +
                 QString::number(cluster.pointCount) + QStringLiteral(" pts | center=(") + centre.join(QStringLiteral(", ")) +
                 QStringLiteral(")");
  }
  // The item texts themselves are the key. Each contains its rank, so equal texts also mean equal
  // item data, and an unchanged list is not refilled while the user may have it open.
  const QString key = texts.join(QLatin1Char('\n'));
  if (key != clustersShown_) {
    clustersShown_ = key;
    clusterBox_->clear();
    for (std::size_t i = 0; i < clusters.size(); ++i) {
      clusterBox_->addItem(texts[static_cast<int>(i)], QVariant::fromValue<qlonglong>(clusters[i].rank));
    }
  }
  // Looked up at every pass, outside the key check, because the selection can change while the
  // list stays the same. A rank that is not in the list leaves -1, for which the box shows its
  // placeholder.
  int selected = -1;
  if (s.selectedClusterRank()) {
    for (std::size_t i = 0; i < clusters.size(); ++i) {
      if (clusters[i].rank == *s.selectedClusterRank()) {
        selected = static_cast<int>(i);
        break;
      }
    }
  }
  clusterBox_->setCurrentIndex(selected);
  // With no clusters there is nothing to choose, and during an operation the choice must not
  // change under it.
  clusterBox_->setEnabled(!s.busy() && !clusters.empty());
}

// Called at the end of refresh(), and also on its own when the scene view reports or clears a load
// failure. It therefore reads all it needs from the state and the view, not from refresh().
void PointCloudGraspScreen::refreshResults() {
  const PointCloudGraspScreenState& s = *state_;
  const auto& reconstruction = s.reconstructionResult();
  const auto& segmentation = s.segmentationResult();
  const auto& fit = s.poseFitResult();

  // The visualization card's metric tiles and the result card's blocks, rebuilt on change.
  // The service's count stands only for a cloud that loaded: a scene cloud that could not be
  // loaded says so instead (the view shows why).
  std::optional<QString> sceneFailure;
  // Only a failure of the scene cloud itself counts. One in another slot, such as the highlighted
  // cluster, says nothing about the point count.
  if (scene_ && scene_->loadFailure() && scene_->loadFailure()->slot == core::PointCloudSource::scene) {
    const core::PointCloudLoadFailure& failure = *scene_->loadFailure();
    // Describes the cloud the state wants shown now, without cluster or fit, so that it can be
    // compared with the failure's source. A failure left over from an earlier path or version does
    // not match and is ignored.
    const std::optional<core::PointCloudInput> shown =
        core::pointCloudInput(s._pointCloudScenePath(), s._pointCloudSceneVersionKey(), std::nullopt, std::nullopt);
    if (shown && shown->scene == failure.source) sceneFailure = failure.text;
  }
  const QString pointCountText =
      reconstruction ? (sceneFailure ? QStringLiteral("加载失败") : QString::number(reconstruction->pointCount)) : QString();
  QStringList metricParts;
  // The failure's text goes in as well: if only the reason changes, the tile is rebuilt and its
  // tool tip stays right. The list also decides below whether the row of tiles is shown at all.
  if (reconstruction) metricParts << QStringLiteral("点云点数=") + pointCountText + sceneFailure.value_or(QString());
  if (segmentation) metricParts << QStringLiteral("聚类数量=") + QString::number(segmentation->clusterCount);
  if (fit) metricParts << QStringLiteral("ICP Fitness=") + platform::toFixed(fit->finalFitness, 3);

  // Pairs of title and lines, gathered first so that they can go into the key before any widget is
  // touched.
  std::vector<std::pair<QString, QStringList>> blocks;
  QStringList clusterLines;
  if (reconstruction) {
    blocks.push_back({QStringLiteral("重建结果"),
                      {QStringLiteral("点云点数 ") + QString::number(reconstruction->pointCount),
                       QStringLiteral("采集帧数 ") + QString::number(reconstruction->captureCount)}});
  }
  if (segmentation) {
    QStringList lines{QStringLiteral("聚类数量 ") + QString::number(segmentation->clusterCount)};
    // Makes the key differ when another cluster is selected, so the block follows the selection.
    if (s.selectedClusterRank()) lines << QStringLiteral("当前聚类 ") + QString::number(*s.selectedClusterRank());
    blocks.push_back({QStringLiteral("分割结果"), lines});
    for (const core::PointCloudClusterInfo& cluster : segmentation->clusters) {
      clusterLines << QStringLiteral("聚类 ") + QString::number(cluster.rank) + QStringLiteral(": ") +
                          QString::number(cluster.pointCount) + QStringLiteral(" pts, extent=(") +
                          joinedFixed(cluster.extentXyz, 3) + QStringLiteral(")");
    }
  }
  if (fit) {
    blocks.push_back({QStringLiteral("拟合结果"),
                      {QStringLiteral("ICP fitness ") + platform::toFixed(fit->finalFitness, 4),
                       QStringLiteral("ICP RMSE ") + platform::toFixed(fit->finalInlierRmse, 5),
                       QStringLiteral("平移 ") + joinedFixed(fit->translationXyz, 4)}});
  }
  // A scan counts as a result here although it has no block of its own: after it the hint
  // disappears and the card stays empty until the reconstruction.
  const bool nothing = !s.scanResult() && !reconstruction && !segmentation && !fit;
  // With no result the key is "##empty", after a scan alone it is "#". The two differ, so the hint
  // is removed at that point, and neither is empty, so the first pass builds the card.
  QString key = metricParts.join(QLatin1Char('|')) + QLatin1Char('#') + clusterLines.join(QLatin1Char('|')) +
                (nothing ? QStringLiteral("#empty") : QString());
  for (const auto& [title, lines] : blocks) key += QLatin1Char('#') + title + lines.join(QLatin1Char('|'));
  if (key == resultsShown_) return;
  resultsShown_ = key;

  clearLayout(metricsRow_);
  if (reconstruction) {
    QWidget* tile = sceneFailure ? metricTile(GraspGlyph::points, QStringLiteral("点云点数"), pointCountText,
                                              graspTokenColor(&LumaverilThemeTokens::danger))
                                 : metricTile(GraspGlyph::points, QStringLiteral("点云点数"), pointCountText);
    if (sceneFailure) {
      // Why, on the value: the view shows it too.
      if (auto* value = tile->findChild<QWidget*>(QStringLiteral("grasp.metric.点云点数.value"))) value->setToolTip(*sceneFailure);
    }
    metricsRow_->addWidget(tile);
  }
  if (segmentation) metricsRow_->addWidget(metricTile(GraspGlyph::scatter, QStringLiteral("聚类数量"), QString::number(segmentation->clusterCount)));
  if (fit) metricsRow_->addWidget(metricTile(GraspGlyph::target, QStringLiteral("ICP Fitness"), platform::toFixed(fit->finalFitness, 3)));
  // An empty row would still leave the column's spacing under the 3D view.
  metrics_->setVisible(!metricParts.isEmpty());

  clearLayout(resultsColumn_);
  for (const auto& [title, lines] : blocks) {
    resultsColumn_->addWidget(compactSummaryBlock(lines, title));
    // The block is recognised by its title, so this text has to match the one given to the block
    // above. The cluster lines go directly beneath it, ahead of the fit's block.
    if (title == QStringLiteral("分割结果")) {
      for (const QString& line : clusterLines) {
        auto* label = new LumaverilLabel(line, lumaverilMonoStyle(QColor(), 12.5).font, LumaverilLabel::secondary());
        label->setObjectName(QStringLiteral("grasp.cluster-line"));
        resultsColumn_->addWidget(label);
      }
    }
  }
  if (nothing) {
    auto* empty = new LumaverilLabel(QStringLiteral("暂无结果 · 流程：检查服务 → 扫描 → 重建 → 分割 → 拟合"), lumaverilFont(13),
                                     LumaverilLabel::muted());
    empty->setObjectName(QStringLiteral("grasp.results-empty"));
    empty->setWordWrap(true);
    resultsColumn_->addWidget(empty);
  }
}
