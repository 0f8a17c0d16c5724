/*
 * Runs a guided tour over a shell widget: centred welcome pages, then spotlight steps that cut a
 * hole in a dimming layer around a marked surface. Input goes to the controller, whose state comes
 * back through onState(), which rebuilds the card. In the spotlight phase queueGeometry() leads to
 * refreshGeometry(), which finds the target through the anchor registry, or asks the controller
 * for another step, and sets rect_ at once or through transition_. rect_ is the shared result:
 * layoutCard() puts the bubble beside it and the mask paints the hole from it.
 */
#include "core/widgets/onboarding/lumaveril_onboarding_host.h"

#include "core/assets/asset_files.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_accessibility.h"
#include "core/widgets/lumaveril/lumaveril_app_lifecycle.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/onboarding/lumaveril_onboarding_anchor.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"
#include "platform/providers/provider_listener.h"
#include "platform/providers/providers.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <numbers>

using core::OnboardingPhase;

OnboardingPageText onboardingWelcomePage(int page) {
  switch (page) {
    case 0:
      return {QStringLiteral("欢迎使用 Lumaveril Z8"),
              QStringLiteral("先确认工作空间安全，再通过 3 步快速完成设备连接与关节操控。"),
              QStringLiteral("assets/onboarding/welcome_safety_v2.png")};
    case 1:
      return {QStringLiteral("快速连接设备"), QStringLiteral("支持局域网自动发现、新机蓝牙配网与指定 IP 直连。"),
              QStringLiteral("assets/onboarding/welcome_connection_v2.png")};
    default:
      return {QStringLiteral("随时操控与示教"),
              QStringLiteral("可实时微调 6 轴关节、拖拽 3D 末端，或录制与回放示教轨迹。"),
              QStringLiteral("assets/onboarding/welcome_teaching_v2.png")};
  }
}

// Values other than 0 to 2 give the last step. The third field stays empty because rebuildCard()
// reads only the title and text of a step.
OnboardingPageText onboardingSpotlightStep(int step) {
  switch (step) {
    case 0:
      return {QStringLiteral("状态与快捷工具"),
              QStringLiteral("随时查看设备状态、通信延迟与主题切换，点击「?」可随时重播本指引。"), {}};
    case 1: return {QStringLiteral("先使能，再操控"), QStringLiteral("点击使能切换控制状态，急停或释放时可随时安全停止。"), {}};
    case 2:
      return {QStringLiteral("关节索引与 3D 舞台"), QStringLiteral("点选任意关节或拖拽 3D 视口，实时查看角度、速度与力矩。"),
              {}};
    default:
      return {QStringLiteral("功能切换栏"),
              QStringLiteral("在连接、关节、示教、姿态、3D 交互、相机、应用与日志间一键切换。"), {}};
  }
}

QString onboardingWelcomeBadge(int page) { return QStringLiteral("新手引导 · %1/3").arg(page + 1); }

// Pads to two digits with zeros: step 0 gives "01 / 04".
QString onboardingSpotlightBadge(int step) {
  return QStringLiteral("%1 / 04").arg(step + 1, 2, 10, QLatin1Char('0'));
}

namespace {

bool isDark(const QWidget* widget) { return lvTokens(widget).brightness == LumaverilBrightness::dark; }

// The step badge: monospaced text on a rounded fill.
class StepBadge : public QWidget {
 public:
  StepBadge(QString text, bool welcomeStyle) : text_(std::move(text)), welcome_(welcomeStyle) {
    setObjectName(QStringLiteral("onboarding.badge"));
    lumaverilRepaintOnThemeChange(this);
  }
  QSize sizeHint() const override {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text_) + 20, metrics.height() + 12};
  }
  // Hides QWidget::font(), so sizeHint() measures with the very font that paintEvent() draws with.
  QFont font() const { return lumaverilMonoStyle(QColor(), 12).font; }
  QString text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& t = lvTokens(this);
    QColor fill = t.accentSoft;
    QColor ink = t.accent;
    if (welcome_ && isDark(this)) {
      fill = t.accent;
      ink = t.canvas;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    const double radius = welcome_ ? 12 : 7;
    // Half the height caps the radius: a badge 20 px high gets 10 instead of 12.
    p.drawRoundedRect(QRectF(rect()), std::min(radius, height() / 2.0), std::min(radius, height() / 2.0));
    p.setPen(ink);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text_);
  }

 private:
  QString text_;
  bool welcome_;
};

// A text button of the cards: primary filled with the action colour, the others plain.
class GuideButton : public QAbstractButton {
 public:
  GuideButton(const QString& label, const QString& key, bool primary, std::function<void()> onPressed)
      : primary_(primary) {
    setText(label);
    setObjectName(key);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    lumaverilRepaintOnThemeChange(this);
    // The button itself is the context of the connection, and an empty callback makes a press do
    // nothing instead of throwing std::bad_function_call.
    connect(this, &QAbstractButton::clicked, this, [fn = std::move(onPressed)] {
      if (fn) fn();
    });
  }
  QSize sizeHint() const override {
    const QFontMetrics metrics(lumaverilFont(14, QFont::Medium));
    const int padX = primary_ ? 18 : 8;
    const int padY = 12;
    // 44 px is the floor in both directions. A label 40 px wide gives 40 + 36 = 76 when primary;
    // plain it gives 40 + 16 = 56, and a 20 px one is raised from 36 to 44.
    return {std::max(44, metrics.horizontalAdvance(text()) + 2 * padX), std::max(44, metrics.height() + 2 * padY)};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& t = lvTokens(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Insets by half the 1.5 px focus pen, so the stroke is not cut off at the widget's edge.
    const QRectF box = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    p.setPen(hasFocus() ? QPen(t.accent, 1.5) : Qt::NoPen);
    p.setBrush(primary_ ? QBrush(isDown() ? t.actionFill.darker(110) : t.actionFill) : QBrush(Qt::NoBrush));
    p.drawRoundedRect(box, 10, 10);
    p.setPen(primary_ ? t.onActionFill : t.textMuted);
    p.setFont(lumaverilFont(14, QFont::Medium));
    p.drawText(rect(), Qt::AlignCenter, text());
  }

 private:
  bool primary_;
};

// The row of step dots; tappable when given a callback.
class StepDots : public QWidget {
 public:
  StepDots(int count, int current, std::function<void(int)> onSelect) {
    setObjectName(QStringLiteral("onboarding.dots"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (int i = 0; i < count; ++i) row->addWidget(new Dot(count, i, i == current, onSelect));
  }

 private:
  class Dot : public QAbstractButton {
   public:
    Dot(int count, int index, bool current, std::function<void(int)> onSelect) : current_(current) {
      setObjectName(QStringLiteral("onboarding.dot.%1.%2").arg(count).arg(index));
      setAccessibleName(QStringLiteral("第 %1 步，共 %2 步").arg(index + 1).arg(count));
      setCheckable(false);
      // Presses count on this whole area, while paintEvent() draws only a mark 24 or 7 px wide and
      // 7 px high in its middle.
      setFixedSize(current ? 34 : 22, 32);
      // Keeps the dots out of the Tab chain that the host's focusNextPrevChild() builds.
      setFocusPolicy(Qt::NoFocus);
      setEnabled(static_cast<bool>(onSelect));
      if (onSelect) {
        setCursor(Qt::PointingHandCursor);
        connect(this, &QAbstractButton::clicked, this, [onSelect, index] { onSelect(index); });
      }
      lumaverilRepaintOnThemeChange(this);
    }
    bool isCurrent() const { return current_; }

   protected:
    void paintEvent(QPaintEvent*) override {
      const LumaverilThemeTokens& t = lvTokens(this);
      QPainter p(this);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(current_ ? t.accent : lumaverilWithAlpha(t.textMuted, 0.25));
      const double w = current_ ? 24 : 7;
      p.drawRoundedRect(QRectF((width() - w) / 2, (height() - 7) / 2.0, w, 7), 3.5, 3.5);
    }

   private:
    bool current_;
  };
};

}  // namespace

// The welcome picture with its breathing accent marks. The marks breathe for a short while when
// the picture is shown (and when the application comes back to the foreground), then rest: a
// card that waits for its reader keeps nothing painting. The picture paints every pixel of its
// rectangle (the card's colour under its rounded corners), so a breath repaints the picture
// alone, never the card, the dimming layer or the shell beneath.
class LumaverilOnboardingIllustration : public QWidget {
 public:
  // `page` must be 0, 1 or 2, since paintEvent() uses it as an index into three picture widths.
  explicit LumaverilOnboardingIllustration(int page) : page_(page) {
    setObjectName(QStringLiteral("onboarding.illustration"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Kept at 1024 px across: the card never shows it larger. Scaled here, not by the reader,
    // which would hand a palette picture back dithered into its palette.
    QImageReader reader(core::assetFilePath(onboardingWelcomePage(page).illustration));
    // A failed read yields a null image of width 0: it is not scaled, and paintEvent() then draws
    // the background and marks without a picture.
    image_ = reader.read().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (image_.width() > kDecodeWidth) {
      image_ = image_.scaledToWidth(kDecodeWidth, Qt::SmoothTransformation);
    }
    // A picture of the card's message, which its title and text say in words.
    lumaverilSetHiddenFromAccessibility(this, true);
    // The phase runs at one cycle per 2.8 s, from 0.2, for the length of one breath.
    animation_ = new QVariantAnimation(this);
    animation_->setDuration(kBreathMs);
    animation_->setStartValue(kRestPhase);
    // 0.2 + 1800 / 2800 is about 0.84, short of a whole cycle. The cast matters, as the integer
    // division would give 0 and nothing would move.
    animation_->setEndValue(kRestPhase + double(kBreathMs) / kCycleMs);
    animation_->setLoopCount(1);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      value_ = v.toDouble();
      update();
    });
    // An early stop() does not emit finished(), so a breath cut short by hiding starts anew at the
    // next show.
    connect(animation_, &QVariantAnimation::finished, this, [this] { breathed_ = true; });
    connect(LumaverilMotion::instance(), &LumaverilMotion::animationsEnabledChanged, this, [this] {
      breathed_ = false;
      syncMotion();
    });
    connect(LumaverilAppLifecycle::instance(), &LumaverilAppLifecycle::resumedChanged, this, [this] {
      breathed_ = false;
      syncMotion();
    });
    lumaverilRepaintOnThemeChange(this);
  }
  static constexpr int kDecodeWidth = 1024;
  static constexpr int kCycleMs = 2800;
  static constexpr int kBreathMs = 1800;
  static constexpr double kRestPhase = 0.2;
  const QImage& image() const { return image_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override { return qRound(w / 1.8); }
  QSize sizeHint() const override { return {412, heightForWidth(412)}; }
  bool isAnimating() const { return animation_->state() == QAbstractAnimation::Running; }

 protected:
  void showEvent(QShowEvent*) override { syncMotion(); }
  void hideEvent(QHideEvent*) override { animation_->stop(); }
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& t = lvTokens(this);
    QPainter p(this);
    p.fillRect(rect(), t.modal);  // the card (a solid modal surface) under the corners
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(t.inset);
    p.drawRoundedRect(QRectF(rect()), 10, 10);
    const QRectF area = QRectF(rect()).adjusted(12, 12, -12, -12);
    if (area.isEmpty()) return;
    const double pictureWidths[] = {1681, 1683, 1682};
    // Fits the picture's proportions into the area. A widget of 412 × 229 leaves 388 × 205; for
    // page 0, 205 × 1681 / 935 is about 368.6, so the height decides and the box is 368.6 × 205,
    // centred.
    const QSizeF picture = QSizeF(pictureWidths[page_], 935).scaled(area.size(), Qt::KeepAspectRatio);
    const QRectF box(area.center() - QPointF(picture.width() / 2, picture.height() / 2), picture);
    if (!image_.isNull()) {
      // Scaled once per size with area averaging: a plain scaled draw of thin lines shimmers.
      const QSize pixels = (box.size() * devicePixelRatioF()).toSize();
      // Counted in device pixels, so a move to a screen with another pixel ratio renews the copy
      // too: 368.6 × 205 at ratio 2 needs 737 × 410.
      if (scaled_.size() != pixels) scaled_ = image_.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      p.drawImage(box, scaled_);
    }
    paintMarks(p, box, t.accent);
  }

 private:
  void syncMotion() {
    // Breathes only while the application is in the foreground and motion is allowed.
    if (LumaverilMotion::animationsEnabled() && LumaverilAppLifecycle::isResumed() && isVisible()) {
      if (animation_->state() != QAbstractAnimation::Running && !breathed_) animation_->start();
    } else {
      animation_->stop();
      // stop() leaves the last phase in value_, so the marks are put back to their resting look by
      // hand.
      value_ = kRestPhase;
      update();
    }
  }
  // Accent marks that breathe with the animation's phase.
  void paintMarks(QPainter& p, const QRectF& box, const QColor& accent) {
    const double phase = 2 * std::numbers::pi * value_;
    auto strokeWith = [&](double shift) {
      // Swings between 0.35 and 0.70. At the rest phase of 0.2 the unshifted sine is about 0.95,
      // which gives an alpha of about 0.69.
      const double alpha = 0.35 + 0.35 * (0.5 + 0.5 * std::sin(phase - shift));
      p.setPen(QPen(lumaverilWithAlpha(accent, alpha), 1.2));
      p.setBrush(Qt::NoBrush);
    };
    auto at = [&](double x, double y) { return QPointF(box.left() + x * box.width(), box.top() + y * box.height()); };
    if (page_ == 0) {
      strokeWith(0);
      p.drawEllipse(at(0.447, 0.841), box.width() * 0.25, box.height() * 0.1);
    } else if (page_ == 1) {
      const double xs[] = {0.244, 0.5, 0.756};
      for (int i = 0; i < 3; ++i) {
        // A shift of 1.4 rad is 1.4 / 2π of the 2.8 s cycle, so each ring follows the one before
        // it by about 0.62 s.
        strokeWith(1.4 * i);
        p.drawEllipse(at(xs[i], 0.448), box.width() * 0.1, box.width() * 0.1);
      }
    } else {
      const QPointF dots[] = {at(0.468, 0.134), at(0.636, 0.064), at(0.785, 0.246)};
      for (int i = 0; i < 3; ++i) {
        strokeWith(1.4 * i);
        p.drawEllipse(dots[i], 3 + i, 3 + i);
      }
    }
  }

  int page_;
  QImage image_;
  QImage scaled_;
  QVariantAnimation* animation_ = nullptr;
  double value_ = kRestPhase;
  bool breathed_ = false;  // the breath since it was shown or came back has run
};

namespace {

LumaverilGlassSurface* cardSurface(QWidget* content, int padding, const QString& key) {
  LumaverilGlassSurface::Options options;
  // The illustration paints t.modal under its rounded corners to blend with this tier; change the
  // two together.
  options.tier = LumaverilSurfaceTier::modalSolid;
  options.radius = 16;
  options.padding = QMargins(padding, padding, padding, padding);
  options.blurSigma = 28;
  auto* surface = new LumaverilGlassSurface(content, options);
  surface->setObjectName(key);
  return surface;
}

QWidget* headerRow(QWidget* badge, QWidget* skip) {
  auto* header = new QWidget;
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  // Adding the widgets to the layout makes `header` their parent, so they are destroyed with it.
  row->addWidget(badge, 0, Qt::AlignLeft | Qt::AlignVCenter);
  row->addStretch(1);
  row->addWidget(skip, 0, Qt::AlignVCenter);
  return header;
}

// The bubble of a spotlight step: the card inside a 10 px margin and the pointer on the side
// facing the target.
class OnboardingBubble : public QWidget {
 public:
  explicit OnboardingBubble(QWidget* card) {
    setObjectName(QStringLiteral("onboarding.spotlight.bubble"));
    auto* layout = new QVBoxLayout(this);
    // The margin is the room for the pointer, which paintEvent() draws 10 px deep outside the
    // card.
    layout->setContentsMargins(10, 10, 10, 10);
    layout->addWidget(card);
    lumaverilRepaintOnThemeChange(this);
  }
  // `targetCentre` is in the parent's coordinates; paintEvent() turns it into the bubble's own by
  // subtracting pos().
  void setPointer(OnboardingPointerSide side, QPointF targetCentre) {
    side_ = side;
    targetCentre_ = targetCentre;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& t = lvTokens(this);
    const QPointF c = targetCentre_ - QPointF(pos());
    QPolygonF triangle;
    // The tip touches the bubble's edge and the 16 px base lies on the card's edge. A left pointer
    // at y = 50 is (0, 50), (10, 42), (10, 58).
    const double half = 8;
    switch (side_) {
      case OnboardingPointerSide::left: {
        const double y = onboardingPointerPosition(c.y(), height());
        triangle << QPointF(0, y) << QPointF(10, y - half) << QPointF(10, y + half);
        break;
      }
      case OnboardingPointerSide::right: {
        const double y = onboardingPointerPosition(c.y(), height());
        triangle << QPointF(width(), y) << QPointF(width() - 10, y - half) << QPointF(width() - 10, y + half);
        break;
      }
      case OnboardingPointerSide::up: {
        const double x = onboardingPointerPosition(c.x(), width());
        triangle << QPointF(x, 0) << QPointF(x - half, 10) << QPointF(x + half, 10);
        break;
      }
      case OnboardingPointerSide::down: {
        const double x = onboardingPointerPosition(c.x(), width());
        triangle << QPointF(x, height()) << QPointF(x - half, height() - 10) << QPointF(x + half, height() - 10);
        break;
      }
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(t.border, 1));
    p.setBrush(t.modal);
    p.drawPolygon(triangle);
  }

 private:
  OnboardingPointerSide side_ = OnboardingPointerSide::left;
  QPointF targetCentre_;
};

// The spotlight's mask: paints the host's scrim with the hole; the pointer passes to the host.
class SpotlightMask : public QWidget {
 public:
  explicit SpotlightMask(LumaverilOnboardingHost* host) : QWidget(host), host_(host) {
    setObjectName(QStringLiteral("onboarding.spotlight.mask"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setGuiDiagnosticsRole(this, GuiDiagnosticsRoles::gestureArea);
    setProperty(GuiDiagnosticsRoles::kGesturesProperty, QStringList{QString::fromLatin1(GuiDiagnosticsRoles::gestureTap)});
    setAccessibleName(QStringLiteral("新手指引遮罩"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    host_->paintSpotlight(p);
  }

 private:
  // A plain pointer is enough: the host is the parent of the mask and deletes it.
  LumaverilOnboardingHost* host_;
};

}  // namespace

LumaverilOnboardingHost::LumaverilOnboardingHost(platform::ProviderContainer& container, QWidget* shell)
    : QWidget(shell), container_(container), shell_(shell) {
  setObjectName(QStringLiteral("onboarding.host"));
  setAccessibleName(QStringLiteral("新手指引"));
  lumaverilSetAccessibleRole(this, QAccessible::Dialog);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_NoSystemBackground);
  setGeometry(shell->rect());
  // An explicit hide() keeps the host hidden when the shell is shown; Qt shows other children
  // along with their parent.
  hide();
  shell->installEventFilter(this);
  // Mask and transition are created before the provider is listened to, because onState() uses
  // both without a null check.
  mask_ = new SpotlightMask(this);
  mask_->hide();
  transition_ = new QVariantAnimation(this);
  transition_->setDuration(kTransitionMs);
  transition_->setEasingCurve(QEasingCurve::OutQuart);
  transition_->setStartValue(0.0);
  transition_->setEndValue(1.0);
  connect(transition_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    if (!targetRect_) return;
    const double k = v.toDouble();
    const QRectF from = fromRect_.value_or(*targetRect_);
    const QRectF& to = *targetRect_;
    // At k = 0.5 a left edge going from 100 to 300 stands at 200. Position and size move together,
    // and layoutCard() lets the bubble follow in the same step.
    rect_ = QRectF(from.left() + (to.left() - from.left()) * k, from.top() + (to.top() - from.top()) * k,
                   from.width() + (to.width() - from.width()) * k, from.height() + (to.height() - from.height()) * k);
    layoutCard();
    update();
  });
  connect(LumaverilMotion::instance(), &LumaverilMotion::animationsEnabledChanged, this, [this] { syncMotion(); });
  connect(LumaverilAppLifecycle::instance(), &LumaverilAppLifecycle::resumedChanged, this, [this] { syncMotion(); });
  // Title and text alignment follow the theme.
  connect(&LumaverilThemeMode::instance(), &LumaverilThemeMode::brightnessChanged, this, [this] {
    // Of the two cards only the welcome card aligns its text by brightness, so a spotlight card is
    // kept as it is.
    if (state_.phase == OnboardingPhase::welcome) rebuildCard();
  });
  connect(&OnboardingAnchorRegistry::instance(), &OnboardingAnchorRegistry::changed, this, [this] { queueGeometry(); });
  providers_ = new platform::ProviderListener(this);
  providers_->listen(container_, core::onboardingProvider,
                     [this](const std::optional<core::OnboardingState>& previous, const core::OnboardingState& next) {
                       onState(previous.value_or(core::OnboardingState{}), next);
                     });
  // The automatic start after the shell's first frame.
  QPointer<LumaverilOnboardingHost> self(this);
  QTimer::singleShot(0, this, [self] {
    // A shell that is not visible at this moment gets no automatic start from here; the timer
    // fires once.
    if (self && self->shell_ && self->shell_->isVisible()) self->controller()->maybeStart();
  });
}

LumaverilOnboardingHost::~LumaverilOnboardingHost() {
  // Nothing of this widget answers a provider any more: what follows may start provider waves.
  if (providers_ != nullptr) providers_->clear();
  // A tour that goes with its host leaves the shell reachable again.
  hideShellFromAccessibility(false);
}

// Fetched from the container at each use, and returned as a shared pointer that keeps it alive
// during the call.
std::shared_ptr<core::OnboardingController> LumaverilOnboardingHost::controller() const {
  return container_.notifier(core::onboardingProvider);
}

bool LumaverilOnboardingHost::isMotionEnabled() const {
  return LumaverilMotion::animationsEnabled() && LumaverilAppLifecycle::isResumed();
}

void LumaverilOnboardingHost::syncMotion() {
  // Without motion a spotlight move in progress ends where it was heading.
  if (!isMotionEnabled() && transition_->state() == QAbstractAnimation::Running) {
    transition_->stop();
    // stop() leaves rect_ at the last interpolated place, so the end position is set here.
    rect_ = targetRect_;
    layoutCard();
    update();
  }
}

// Passing true again adds only shell children that are not yet hidden. The list holds just those
// hidden here, so releasing them leaves alone what others had hidden before.
void LumaverilOnboardingHost::hideShellFromAccessibility(bool hidden) {
  if (!hidden) {
    for (const QPointer<QWidget>& widget : hiddenFromAccessibility_) lumaverilSetHiddenFromAccessibility(widget, false);
    hiddenFromAccessibility_.clear();
    return;
  }
  if (!shell_) return;
  // Everything of the shell but the tour: pages, bars, dock, dialogs and the camera window.
  for (QObject* child : shell_->children()) {
    auto* widget = qobject_cast<QWidget*>(child);
    if (widget == nullptr || widget == this || widget->isWindow() || lumaverilIsHiddenFromAccessibility(widget)) continue;
    lumaverilSetHiddenFromAccessibility(widget, true);
    hiddenFromAccessibility_.append(widget);
  }
}

void LumaverilOnboardingHost::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  raise();
}

void LumaverilOnboardingHost::onState(const core::OnboardingState& previous, const core::OnboardingState& next) {
  state_ = next;
  if (!previous.isActive() && next.isActive()) {
    // Taken before the tour asks for focus, so that the end of the tour can give it back.
    restoreFocus_ = QApplication::focusWidget();
    // Rectangles of an earlier tour are dropped, so the first spotlight appears in place rather
    // than sliding in from an old position.
    fromRect_.reset();
    targetRect_.reset();
    rect_.reset();
    setGeometry(shell_ ? shell_->rect() : rect());
    show();
    raise();
    hideShellFromAccessibility(true);
    QPointer<LumaverilOnboardingHost> self(this);
    QTimer::singleShot(0, this, [self] {
      if (self && self->state_.isActive()) self->setFocus(Qt::OtherFocusReason);
    });
  } else if (previous.isActive() && !next.isActive()) {
    transition_->stop();
    dropCard();
    bubble_ = nullptr;
    mask_->hide();
    hide();
    hideShellFromAccessibility(false);
    QPointer<QWidget> restore = restoreFocus_;
    // The closure holds its own guarded copy, so a widget deleted in the meantime is skipped. A
    // widget now hidden or no longer focusable does not get the focus.
    QTimer::singleShot(0, this, [restore] {
      if (restore && restore->isVisible() && restore->focusPolicy() != Qt::NoFocus) restore->setFocus(Qt::OtherFocusReason);
    });
    return;
  }
  if (!next.isActive()) return;
  // A new card is built for each active state, even when the index is the same. rect_ survives, so
  // a following spotlight step can slide from the current one.
  rebuildCard();
  if (next.phase == OnboardingPhase::spotlight) queueGeometry();
  update();
}

void LumaverilOnboardingHost::rebuildCard() {
  // Hiding the old card takes the focus from its buttons; it is noted here so that the host can
  // take it at the end and go on receiving keys.
  const bool hadFocus = card_ != nullptr && card_->isAncestorOf(QApplication::focusWidget());
  dropCard();
  bubble_ = nullptr;
  const int index = state_.index;
  QPointer<LumaverilOnboardingHost> self(this);
  // Makes a button callback from a controller method. The guarded pointer turns a call after the
  // host's end into nothing.
  auto call = [self](void (core::OnboardingController::*move)()) {
    return [self, move] {
      // The temporary shared pointer lives until the whole expression ends, so the controller
      // cannot vanish during its own method.
      if (self) (self->controller().get()->*move)();
    };
  };
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  const bool dark = isDark(this);
  if (state_.phase == OnboardingPhase::welcome) {
    const OnboardingPageText page = onboardingWelcomePage(index);
    column->addWidget(headerRow(new StepBadge(onboardingWelcomeBadge(index), true),
                                new GuideButton(QStringLiteral("跳过"), QStringLiteral("onboarding.welcome.skip"), false,
                                                call(&core::OnboardingController::finish))));
    column->addSpacing(20);
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("onboarding.welcome.body.%1").arg(index));
    auto* bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    bodyColumn->setSpacing(0);
    bodyColumn->addWidget(new LumaverilOnboardingIllustration(index));
    bodyColumn->addSpacing(28);
    auto* title = new LumaverilLabel(page.title, lumaverilFont(26, QFont::DemiBold), LumaverilLabel::primary());
    title->setObjectName(QStringLiteral("onboarding.welcome.title"));
    title->setAlignment(dark ? Qt::AlignLeft : Qt::AlignHCenter);
    title->setWordWrap(true);
    bodyColumn->addWidget(title);
    bodyColumn->addSpacing(12);
    auto* text = new LumaverilParagraph(page.text, lumaverilFont(16), LumaverilLabel::secondary(), 1.5);
    text->setObjectName(QStringLiteral("onboarding.welcome.text"));
    text->setAlignment(dark ? Qt::AlignLeft : Qt::AlignHCenter);
    bodyColumn->addWidget(text);
    bodyColumn->addSpacing(32);
    column->addWidget(body);
    auto* footer = new QHBoxLayout;
    footer->setSpacing(16);
    // Given a callback, the dots lead straight to a page; those of the spotlight steps get none
    // and are disabled.
    footer->addWidget(new StepDots(3, index, [self](int i) {
      if (self) self->controller()->welcomePage(i);
    }), 0, Qt::AlignVCenter);
    footer->addStretch(1);
    if (index > 0) {
      footer->addWidget(new GuideButton(QStringLiteral("上一步"), QStringLiteral("onboarding.welcome.prev"), false,
                                        call(&core::OnboardingController::previous)));
      footer->addSpacing(8);
    }
    footer->addWidget(new GuideButton(index == 2 ? QStringLiteral("开始界面导览") : QStringLiteral("下一步"),
                                      QStringLiteral("onboarding.welcome.next"), true,
                                      call(&core::OnboardingController::next)));
    column->addLayout(footer);
    card_ = cardSurface(content, 24, QStringLiteral("onboarding.welcome.card"));
    // setParent() hides the widget, which is why its visibility is set again at the end of this
    // method.
    card_->setParent(this);
  } else {
    const OnboardingPageText step = onboardingSpotlightStep(index);
    column->addWidget(headerRow(new StepBadge(onboardingSpotlightBadge(index), false),
                                new GuideButton(QStringLiteral("跳过"), QStringLiteral("onboarding.spotlight.skip"),
                                                false, call(&core::OnboardingController::finish))));
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("onboarding.spotlight.body.%1").arg(index));
    auto* bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(0, 10, 0, 18);
    bodyColumn->setSpacing(8);
    auto* title = new LumaverilLabel(step.title, lumaverilFont(20, QFont::DemiBold), LumaverilLabel::primary());
    title->setObjectName(QStringLiteral("onboarding.spotlight.title"));
    title->setWordWrap(true);
    bodyColumn->addWidget(title);
    auto* text = new LumaverilParagraph(step.text, lumaverilFont(14), LumaverilLabel::secondary(), 1.5);
    text->setObjectName(QStringLiteral("onboarding.spotlight.text"));
    bodyColumn->addWidget(text);
    column->addWidget(body);
    auto* footer = new QHBoxLayout;
    footer->setSpacing(8);
    footer->addWidget(new StepDots(4, index, nullptr), 0, Qt::AlignVCenter);
    footer->addStretch(1);
    footer->addWidget(new GuideButton(QStringLiteral("上一步"), QStringLiteral("onboarding.spotlight.prev"), false,
                                      call(&core::OnboardingController::previous)));
    footer->addSpacing(4);
    const bool last = index == core::kOnboardingTargetCount - 1;
    footer->addWidget(new GuideButton(last ? QStringLiteral("完成") : QStringLiteral("下一步"),
                                      last ? QStringLiteral("onboarding.spotlight.done")
                                           : QStringLiteral("onboarding.spotlight.next"),
                                      true, call(&core::OnboardingController::next)));
    column->addLayout(footer);
    card_ = cardSurface(content, 18, QStringLiteral("onboarding.spotlight.card"));
    bubble_ = new OnboardingBubble(card_);
    bubble_->setParent(this);
    // From here card_ means the bubble with the card inside it, so that layoutCard() and
    // dropCard() move, show and delete both together.
    card_ = bubble_;
  }
  layoutCard();
  // A spotlight card waits until a target rectangle is known; refreshGeometry() then shows it
  // through layoutCard().
  card_->setVisible(state_.phase == OnboardingPhase::welcome || rect_.has_value());
  if (hadFocus) setFocus(Qt::OtherFocusReason);
}

void LumaverilOnboardingHost::dropCard() {
  // Later: the move may come from a press on one of the card's own buttons.
  if (card_ != nullptr) {
    card_->hide();
    // Clearing the name lets a lookup for the card find the new one while the old still waits for
    // deletion.
    card_->setObjectName(QString());
    card_->deleteLater();
  }
  card_ = nullptr;
  bubble_ = nullptr;
}

void LumaverilOnboardingHost::layoutCard() {
  if (card_ == nullptr) return;
  const QRectF area = QRectF(rect()).adjusted(16, 16, -16, -16);
  if (state_.phase == OnboardingPhase::welcome) {
    // A host 1000 px wide leaves 968 and gets the cap of 460; one 400 px wide gets 368. The inner
    // max() keeps the width from going below 0.
    const int w = static_cast<int>(std::min(460.0, std::max(0.0, area.width())));
    const int h = std::min(static_cast<int>(area.height()), card_->heightForWidth(w) > 0 ? card_->heightForWidth(w)
                                                                                         : card_->sizeHint().height());
    card_->setGeometry(static_cast<int>(area.center().x() - w / 2.0), static_cast<int>(area.center().y() - h / 2.0), w, h);
    return;
  }
  if (!rect_) {
    card_->hide();
    return;
  }
  const QRectF safe = QRectF(rect());
  // The extra 20 px are the bubble's margins of 10 on both sides, so the limit applies to the card
  // itself.
  const int w = static_cast<int>(std::min(kOnboardingBubbleMaxWidth + 20, safe.width()));
  const int hint = card_->heightForWidth(w);
  const int h = std::min(static_cast<int>(safe.height()), hint > 0 ? hint : card_->sizeHint().height());
  placement_ = placeBubble(*rect_, QSizeF(w, h), safe);
  card_->setGeometry(QRect(placement_.offset.toPoint(), QSize(w, h)));
  // The cast holds because in the spotlight phase rebuildCard() leaves an OnboardingBubble in
  // card_. Both the centre and the bubble's position are in host coordinates.
  static_cast<OnboardingBubble*>(card_)->setPointer(placement_.pointer, rect_->center());
  card_->show();
  card_->raise();
}

void LumaverilOnboardingHost::queueGeometry() {
  // Many requests in one turn of the event loop end in a single refresh.
  if (geometryQueued_ || state_.phase != OnboardingPhase::spotlight) return;
  geometryQueued_ = true;
  QPointer<LumaverilOnboardingHost> self(this);
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    // Cleared before the refresh, so a request that the refresh itself causes is queued rather
    // than lost.
    self->geometryQueued_ = false;
    self->refreshGeometry();
  });
}

void LumaverilOnboardingHost::refreshGeometry() {
  if (state_.phase != OnboardingPhase::spotlight || width() <= 0 || height() <= 0) return;
  const int direction = state_.direction < 0 ? -1 : 1;
  std::optional<QRectF> anchor;
  int found = -1;
  // Searches from the current step in the direction of travel. If step 1 has no visible surface,
  // moving forward tries 2 next and moving back tries 0. The clamp keeps a stray index within the
  // targets.
  for (int i = std::clamp(state_.index, 0, core::kOnboardingTargetCount - 1); i >= 0 && i < core::kOnboardingTargetCount;
       i += direction) {
    anchor = OnboardingAnchorRegistry::instance().rect(core::onboardingTargetAt(i), this);
    if (anchor) {
      found = i;
      break;
    }
  }
  // Nothing left to point at: going back leads to the welcome pages, going forward ends the tour.
  if (found < 0) {
    if (direction < 0) {
      controller()->returnToWelcome();
    } else {
      controller()->finish();
    }
    return;
  }
  // Drawing goes on only for a state that names the found step and has direction 1. Otherwise the
  // controller is told the step that was found, so that badge, text and hole agree.
  if (found != state_.index || state_.direction != 1) {
    controller()->showSpotlight(found);
    return;  // the new state queues the next refresh
  }
  const QRectF next = onboardingSpotlightRect(*anchor, QSizeF(size()));
  // A repeated refresh with the same target and generation must not restart a move in progress.
  if (targetRect_ != next || state_.generation != drawnGeneration_) {
    const std::optional<QRectF> drawn = rect_;
    // Starts from what is on the screen, which may be halfway through an earlier move. Both ends
    // are set before start(), whose first step may already read them.
    fromRect_ = drawn.value_or(next);
    targetRect_ = next;
    drawnGeneration_ = state_.generation;
    if (isMotionEnabled() && drawn && *drawn != next) {
      // start() does nothing on a running animation, so the old move is stopped first.
      transition_->stop();
      transition_->start();
    } else {
      transition_->stop();
      rect_ = next;
    }
  }
  layoutCard();
  update();
}

void LumaverilOnboardingHost::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& t = lvTokens(this);
  const bool dark = t.brightness == LumaverilBrightness::dark;
  const QColor scrim = dark ? lumaverilWithAlpha(t.shadowSoft, 0.52) : lumaverilWithAlpha(t.textPrimary, 0.24);
  // Until rect_ is known, the host dims everything without a hole.
  const bool spotlight = state_.phase == OnboardingPhase::spotlight && rect_;
  if (mask_ != nullptr) {
    // The mask must share the host's origin, since paintSpotlight() draws host coordinates with
    // the mask's painter.
    mask_->setGeometry(rect());
    mask_->setVisible(spotlight);
    // Keeps the mask beneath the card, which is its sibling.
    if (spotlight) mask_->lower();
  }
  if (spotlight) return;  // the mask paints it
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), scrim);
}

void LumaverilOnboardingHost::paintSpotlight(QPainter& p) const {
  if (!rect_) return;
  const LumaverilThemeTokens& t = lvTokens(this);
  const bool dark = t.brightness == LumaverilBrightness::dark;
  const QColor scrim = dark ? lumaverilWithAlpha(t.shadowSoft, 0.52) : lumaverilWithAlpha(t.textPrimary, 0.24);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath dim;
  dim.addRect(QRectF(rect()));
  QPainterPath hole;
  hole.addRoundedRect(*rect_, 16, 16);
  p.fillPath(dim.subtracted(hole), scrim);
  p.setBrush(Qt::NoBrush);
  // Centred 3 px outside the hole, the 6 px pen covers the band from 0 to 6 px around it; the
  // radius grows by the same 3 to 19.
  p.setPen(QPen(lumaverilWithAlpha(t.accent, 0.18), 6));
  p.drawRoundedRect(rect_->adjusted(-3, -3, 3, 3), 19, 19);
  p.setPen(QPen(t.accent, 1.5));
  p.drawRoundedRect(*rect_, 16, 16);
}

void LumaverilOnboardingHost::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape: controller()->finish(); break;
    case Qt::Key_Left: controller()->previous(); break;
    case Qt::Key_Right:
    case Qt::Key_Return:
    case Qt::Key_Enter: controller()->next(); break;
    // An ignored key goes on to the parent widget, the shell.
    default: event->ignore(); return;
  }
  event->accept();
}

// Accepting stops Qt from offering the event to the shell. The mask lets presses through to here,
// so even a press in the hole does not reach the surface shown there.
void LumaverilOnboardingHost::mousePressEvent(QMouseEvent* event) { event->accept(); }
void LumaverilOnboardingHost::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void LumaverilOnboardingHost::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }
void LumaverilOnboardingHost::wheelEvent(QWheelEvent* event) { event->accept(); }

// Qt hands a child's Tab up through its parents, so this runs for the card's buttons too.
// Returning true tells Qt the move is done, which keeps focus from leaving for the shell, even
// when there is nothing to focus.
bool LumaverilOnboardingHost::focusNextPrevChild(bool next) {
  // Focus stays inside the tour while it runs.
  QList<QWidget*> chain;
  for (QWidget* w : findChildren<QWidget*>()) {
    if (w->isVisible() && (w->focusPolicy() & Qt::TabFocus)) chain << w;
  }
  if (chain.isEmpty()) return true;
  const int at = static_cast<int>(chain.indexOf(QApplication::focusWidget()));
  const int n = static_cast<int>(chain.size());
  // Wraps round at both ends. With three widgets, forward from 2 goes to 0, and back from 0 goes
  // to (0 + 2) % 3 = 2. When the host itself has the focus, either direction starts at 0.
  const int to = at < 0 ? 0 : (at + (next ? 1 : n - 1)) % n;
  chain[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

bool LumaverilOnboardingHost::eventFilter(QObject* watched, QEvent* event) {
  if (watched == shell_) {
    if (event->type() == QEvent::Resize) {
      setGeometry(shell_->rect());
      if (state_.phase == OnboardingPhase::spotlight) {
        // The target may be moved by the shell's own layout, so it is looked up a turn later; a
        // welcome card is placed by the host's size alone.
        queueGeometry();
      } else {
        layoutCard();
      }
    } else if (event->type() == QEvent::ChildAdded && isVisible()) {
      // A dialog opened over the shell stays beneath the tour.
      QPointer<LumaverilOnboardingHost> self(this);
      // The child may still be under construction when this event arrives, so raising and hiding
      // wait a turn. The second call adds the newcomer to the widgets hidden from accessibility.
      QTimer::singleShot(0, this, [self] {
        if (self && self->isVisible()) {
          self->raise();
          self->hideShellFromAccessibility(true);
        }
      });
      queueGeometry();
    } else if (event->type() == QEvent::ChildRemoved) {
      queueGeometry();
    } else if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show) {
      // A new layout can move the marked surface without a change in the shell's size.
      queueGeometry();
    }
  }
  return QWidget::eventFilter(watched, event);
}

// The callback keeps a reference to `container`, which must outlive the button, and fetches the
// controller at the moment it is called.
LumaverilOnboardingGuideButton::LumaverilOnboardingGuideButton(platform::ProviderContainer& container, double size,
                                                               QWidget* parent)
    : ShellIconButton(ShellGlyph::helpCircle, size, QStringLiteral("shell.onboarding-guide"), QStringLiteral("新手指引"),
                      [&container] { container.notifier(core::onboardingProvider)->start(); }, parent) {}
