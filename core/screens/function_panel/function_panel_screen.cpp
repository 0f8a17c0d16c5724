/*
 * Turns a fixed table of feature entries and a snapshot of provider values into cards, and takes a
 * tap through the gate to a page. A provider change runs rebuild(), which reads the inputs afresh
 * and passes each entry through functionCardState(); size and text scale changes run relayout(),
 * which places and sizes the cards without touching what they show. tap() works the state out
 * again instead of asking the card, then ends in a notice, a dialog or openPage(). entries_ and
 * cards_ run in parallel, so one index means the same feature in both.
 */
#include "core/screens/function_panel/function_panel_screen.h"

#include "core/providers/app_shell_providers.h"
#include "core/providers/arm_state_providers.h"
#include "core/screens/blocks/app_store_screen.h"
#include "core/screens/blocks/block_programming_screen.h"
#include "core/screens/function_panel/function_placeholder_screen.h"
#include "core/screens/point_cloud_grasp/point_cloud_grasp_screen.h"
#include "core/screens/print_bed_pickup/print_bed_pickup_screen.h"
#include "core/screens/vision/hand_eye_calibration_screen.h"
#include "core/screens/teaching/trajectory_teaching_screen.h"
#include "core/screens/vr/vr_teleoperation_screen.h"
#include "core/screens/workstation/assembly_task_screen.h"
#include "core/screens/workstation/workstation_plugin_center_screen.h"
#include "core/services/arm_command/operation_preflight_service.h"
#include "core/services/discovery/product_providers.h"
#include "core/theme/lumaveril_text_scale.h"
#include "core/theme/lumaveril_theme.h"
#include "core/theme/responsive_helper.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_status_pill.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "core/widgets/shell/diagnostic_snack_bar.h"
#include "core/widgets/shell/operation_preflight_dialog.h"
#include "core/widgets/shell/page_navigator.h"
#include "platform/async/detach.h"
#include "platform/providers/provider_listener.h"
#include "platform/providers/providers.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollArea>

#include <algorithm>
#include <cmath>

namespace {

const QString kCameraNoticeFamily = QStringLiteral("capabilities.camera-notice");
const QString kDevelopmentNoticeFamily = QStringLiteral("capabilities.development-notice");
const QString kCameraNotice = QStringLiteral("当前 Product Profile 未提供此功能所需的相机能力");
const QString kPointCloudCapture = QStringLiteral("point_cloud_capture");
const QString kWorkstationCore = QStringLiteral("workstation-core");

core::CameraConnectionMode cameraModeOf(const std::optional<core::TextMap>& selected) {
  // With no robot selected the mode is autoDetect, not disconnected; a camera entry then fails in
  // cameraAvailableFor() on the missing robot and not on the mode.
  if (!selected) return core::CameraConnectionMode::autoDetect;
  return core::cameraConnectionModeFromWire(core::textMapValue(*selected, QStringLiteral("camera_connection_mode")));
}

// The camera availability rules, in this order.
bool cameraAvailableFor(const FunctionEntry& entry, core::CameraConnectionMode mode,
                        const std::optional<core::TextMap>& selected, const std::set<QString>& capabilities) {
  // Entries without a camera need pass before the robot is looked at, so they count as available
  // with no robot selected. A camera entry fails at the first missing piece. With a camera id set
  // and the capabilities {hand_eye_calibration}, "hand-eye" passes, while "grasp", which asks for
  // point_cloud_capture, does not.
  if (!entry.requiresCamera) return true;
  if (mode == core::CameraConnectionMode::disconnected) return false;
  if (!selected) return false;
  const std::optional<QString> cameraId = core::textMapValue(*selected, QStringLiteral("camera_id"));
  if (!cameraId || cameraId->isEmpty()) return false;
  if (!entry.requiredCameraCapability) return true;
  return capabilities.count(*entry.requiredCameraCapability) > 0;
}

}  // namespace

FunctionPanelPages FunctionPanelPages::standard(platform::ProviderContainer& container) {
  // The builders run long after this call, when a page is opened, and read the container through
  // this pointer. The container must therefore outlive the panel and any copy of the builders.
  platform::ProviderContainer* c = &container;
  FunctionPanelPages pages;
  // A feature page joins the panel here once it is part of the application.
  pages.blocks = [c] { return new BlockProgrammingScreen(*c, std::nullopt); };
  pages.teaching = [c] { return new TrajectoryTeachingScreen(*c); };
  pages.vr = [c] { return new VRTeleoperationScreen(*c, core::VrLinkOptions{}); };
  pages.printPickup = [c] { return new PrintBedPickupScreen(*c); };
  pages.grasp = [c] { return new PointCloudGraspScreen(*c); };
  pages.assembly = [c] { return new AssemblyTaskScreen(*c); };
  pages.handEye = [c] { return new core::HandEyeCalibrationScreen(*c); };
  pages.pluginCenter = [c] { return new WorkstationPluginCenterScreen(*c); };
  pages.appStore = [c] { return new AppStoreScreen(*c); };
  return pages;
}

std::vector<FunctionEntry> functionPanelEntries(const FunctionPanelPages& pages) {
  // A feature still in development: no page.
  const auto developing = [](const char* id, const char* title, const char* subtitle, FunctionGlyph icon) {
    // The fields not named here keep their defaults: no page, no connection or camera need, no
    // plugin. plain() and vision() start from this record and add to it.
    return FunctionEntry{.id = QString::fromUtf8(id),
                         .title = QString::fromUtf8(title),
                         .subtitle = QString::fromUtf8(subtitle),
                         .icon = icon};
  };
  // A feature with its page; a page that this build does not have yet is stood in for by a
  // placeholder with the feature's title.
  const auto plain = [&](const char* id, const char* title, const char* subtitle, FunctionGlyph icon,
                         FunctionPageBuilder screen) {
    FunctionEntry entry = developing(id, title, subtitle, icon);
    // After this step only the entries made by developing() directly have an empty `screen`.
    // functionCardState() and openPage() both take an empty `screen` to mean "in development", so
    // a missing page must be filled in here.
    entry.screen = screen ? std::move(screen) : functionPlaceholderPage(entry.id, entry.title);
    return entry;
  };
  // Needs the arm and its end camera with `capability`; shows `plugin`'s state when given.
  const auto vision = [&](const char* id, const char* title, const char* subtitle, FunctionGlyph icon,
                          FunctionPageBuilder screen, const QString& capability, std::optional<QString> plugin) {
    FunctionEntry entry = plain(id, title, subtitle, icon, std::move(screen));
    entry.requiresConnection = true;
    entry.requiresCamera = true;
    entry.requiredCameraCapability = capability;
    entry.pluginId = std::move(plugin);
    return entry;
  };
  // The order here is the order in the grid. The ids become part of the cards' object names and
  // are what card() searches for, so they must stay unique. "hand-eye" names no plugin, so its
  // pluginView stays empty and its tap skips the plugin hint.
  return {
      plain("blocks", "积木编程", "积木编排与可视化程序运行", FunctionGlyph::grid, pages.blocks),
      plain("teaching", "轨迹示教", "手动示教录制与一键回放", FunctionGlyph::waveform, pages.teaching),
      plain("vr", "VR遥操作", "Quest VR 低延迟遥操作", FunctionGlyph::eyeglasses, pages.vr),
      developing("pose-planning", "姿态规划", "末端位姿规划与路径生成（开发中）", FunctionGlyph::compass),
      vision("print-pickup", "打印板取件", "拓竹 A1 冷却后自动取件与出料", FunctionGlyph::printer, pages.printPickup,
             kPointCloudCapture, kWorkstationCore),
      vision("assembly", "工件装配", "工件位姿估计与自动装配规划", FunctionGlyph::gear, pages.assembly, kPointCloudCapture,
             kWorkstationCore),
      vision("grasp", "视觉抓取", "多帧点云扫描、分割与位姿拟合", FunctionGlyph::eye, pages.grasp, kPointCloudCapture,
             kWorkstationCore),
      vision("hand-eye", "手眼标定", "采集标定板画面完成手眼标定", FunctionGlyph::viewfinder, pages.handEye,
             QStringLiteral("hand_eye_calibration"), std::nullopt),
      developing("force-control", "力控模式", "阻抗/力控柔顺交互（开发中）", FunctionGlyph::raisedHand),
  };
}

// Works from its arguments alone and changes nothing, so rebuild() and tap() reach the same answer
// for the same inputs.
FunctionCardState functionCardState(const FunctionEntry& entry, const FunctionPanelInputs& inputs) {
  FunctionCardState state;
  state.connected = inputs.connected;
  state.cameraMode = cameraModeOf(inputs.selectedRobot);
  state.cameraAvailable = cameraAvailableFor(entry, state.cameraMode, inputs.selectedRobot, inputs.cameraCapabilities);
  // Every card, also one that needs no connection.
  state.enabled = state.connected && state.cameraAvailable;
  state.inDevelopment = !entry.screen;
  state.pluginView = core::functionPanelPluginView(inputs.plugins, entry.pluginId);
  state.shownSubtitle = entry.subtitle;
  // The wording follows what the entry asks for, not which camera check failed. Every camera entry
  // in functionPanelEntries() names a capability, so those cards get the first text; the second is
  // for an entry that needs just some camera.
  if (entry.requiresCamera && !state.cameraAvailable) {
    state.shownSubtitle = entry.requiredCameraCapability ? QStringLiteral("当前相机不支持该 RGBD 功能")
                                                         : QStringLiteral("当前机械臂没有可用的 RGB 相机能力");
  }
  return state;
}

// ---- header ----

// The header card: its two halves side by side from 640 pixels on, else one above the other.
class FunctionPanelScreen::Header : public LumaverilGlassSurface {
 public:
  Header(QWidget* left, QWidget* right, LumaverilGlassSurfaceOptions options)
      : LumaverilGlassSurface(nullptr, options) {
    // The body is made here and not in the base's initializer, because makeBody() sets box_ and
    // right_, and their nullptr defaults are applied after the base is constructed and would
    // overwrite them.
    setChild(makeBody(left, right));
  }

  bool sideBySide() const { return box_->direction() == QBoxLayout::LeftToRight; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    LumaverilGlassSurface::resizeEvent(event);
    // Measured on the header itself, padding included, not on the window: at 640 the halves stand
    // side by side, at 639 they are stacked.
    const bool wide = event->size().width() >= kHeaderSideBySideWidth;
    const QBoxLayout::Direction direction = wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    // Changing a layout asks for another layout pass, so it is touched only when the direction
    // really flips. makeBody() starts stacked, with the matching spacing and alignment, so a first
    // narrow resize has nothing to do.
    if (box_->direction() != direction) {
      box_->setDirection(direction);
      box_->setSpacing(wide ? 16 : 12);
      right_->setAlignment(wide ? Qt::AlignRight | Qt::AlignVCenter : Qt::AlignLeft | Qt::AlignVCenter);
    }
  }

 private:
  QWidget* makeBody(QWidget* left, QWidget* right) {
    auto* body = new QWidget;
    box_ = new QBoxLayout(QBoxLayout::TopToBottom, body);
    box_->setContentsMargins(0, 0, 0, 0);
    box_->setSpacing(12);
    // The left half has the stretch and the right one has none, so in a row the title side takes
    // the spare width and the buttons keep their own size.
    box_->addWidget(left, 1);
    // The buttons sit in a layout of their own so that resizeEvent() can move them to the right or
    // left edge by changing its alignment alone.
    auto* holder = new QWidget;
    right_ = new QHBoxLayout(holder);
    right_->setContentsMargins(0, 0, 0, 0);
    right_->addWidget(right);
    right_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    box_->addWidget(holder);
    return body;
  }

  QBoxLayout* box_ = nullptr;
  QHBoxLayout* right_ = nullptr;
};

// ---- page ----

FunctionPanelScreen::FunctionPanelScreen(QWidget* parent) : FunctionPanelScreen(platform::rootContainer(), parent) {}

FunctionPanelScreen::FunctionPanelScreen(platform::ProviderContainer& container, QWidget* parent)
    : FunctionPanelScreen(container, FunctionPanelPages::standard(container), parent) {}

// entries_ is built from pages_, as the parameter has already been moved from. This depends on
// pages_ being declared before entries_ in the class, since members are initialized in the order
// of declaration.
FunctionPanelScreen::FunctionPanelScreen(platform::ProviderContainer& container, FunctionPanelPages pages,
                                         QWidget* parent)
    : ShellPage(parent), container_(container), pages_(std::move(pages)), entries_(functionPanelEntries(pages_)) {
  setObjectName(QStringLiteral("screen.apps"));
  // The gallery and the capability center are not cards, so functionPanelEntries() does not fill
  // them in. Left empty, openPage() would show the development notice for them instead of a
  // placeholder page.
  if (!pages_.appStore) pages_.appStore = functionPlaceholderPage(QStringLiteral("store"), QStringLiteral("应用商城"));
  if (!pages_.pluginCenter) {
    pages_.pluginCenter = functionPlaceholderPage(QStringLiteral("capabilities"), QStringLiteral("能力中心"));
  }

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("screen.apps.scroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  outer->addWidget(scroll);

  auto* content = new QWidget;
  auto* centre = new QHBoxLayout(content);
  // Starting margins only; eventFilter() replaces the side margins each time the viewport is
  // resized.
  centre->setContentsMargins(20, 16, 20, 24);
  column_ = new QWidget;
  column_->setMaximumWidth(kMaxContentWidth);
  centre->addWidget(column_);
  centre_ = centre;
  scroll_ = scroll;
  // The side margins depend on the viewport's width, which can also change without the page being
  // resized, for example when a vertical scroll bar takes room. The filter goes in after centre_
  // and scroll_ are set, because eventFilter() uses both without checking them.
  scroll_->viewport()->installEventFilter(this);
  auto* column = new QVBoxLayout(column_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kGridGap);
  scroll->setWidget(content);

  // Header, left: the title with the count pill, and the connection line.
  QPointer<FunctionPanelScreen> self(this);
  auto* left = new QWidget;
  auto* leftColumn = new QVBoxLayout(left);
  leftColumn->setContentsMargins(0, 0, 0, 0);
  leftColumn->setSpacing(6);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(10);
  auto* title = new LumaverilLabel(QStringLiteral("应用与能力中心"), lumaverilFont(20, lumaverilEmphasisWeight()),
                                   LumaverilLabel::primary());
  title->setObjectName(QStringLiteral("app.title"));
  titleRow->addWidget(title);
  // Counts every entry, also those still in development: nine entries give "9 项功能". It is set
  // once, as the entries do not change afterwards.
  count_ = new LumaverilStatusPill(QString::number(entries_.size()) + QStringLiteral(" 项功能"),
                                   LumaverilStatusPillOptions{LumaverilTone::neutral, false, true});
  count_->setObjectName(QStringLiteral("app.count"));
  titleRow->addWidget(count_, 0, Qt::AlignVCenter);
  titleRow->addStretch(1);
  leftColumn->addLayout(titleRow);
  // The colour is worked out from the connection at the moment the label asks for it, not stored.
  // `self` covers a call that comes when the panel is already gone; the accent colour is used
  // then, as it is without an arm.
  status_ = new LumaverilLabel(QString(), lumaverilFont(13), [self](const LumaverilThemeTokens& t) {
    return self && self->readInputs().connected ? t.textSecondary : t.accent;
  });
  status_->setObjectName(QStringLiteral("app.status"));
  status_->setWordWrap(true);
  leftColumn->addWidget(status_);

  // Header, right: the gallery and the capability center.
  auto* right = new QWidget;
  auto* buttons = new QHBoxLayout(right);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(10);
  LumaverilDialogButton::IconOptions storeOptions;
  storeOptions.key = QStringLiteral("app.store");
  storeOptions.icon = [](QPainter& p, const QRectF& box, const QColor& color) {
    paintFunctionGlyph(p, FunctionGlyph::shoppingBag, box, color);
  };
  auto* store = LumaverilDialogButton::outlined(
      QStringLiteral("应用商城"),
      [self] {
        // The button is looked up when it is pressed, because it does not exist yet while this
        // callback is being made. If the lookup finds nothing, openPage() falls back to the panel
        // itself.
        if (self) self->openPage(self->findChild<QWidget*>(QStringLiteral("app.store")), self->pages_.appStore,
                                 QStringLiteral("应用商城"));
      },
      storeOptions);
  buttons->addWidget(store);
  LumaverilDialogButton::PrimaryOptions centerOptions;
  centerOptions.key = QStringLiteral("app.capabilities");
  centerOptions.icon = [](QPainter& p, const QRectF& box, const QColor& color) {
    paintFunctionGlyph(p, FunctionGlyph::cubeBox, box, color);
  };
  auto* center = LumaverilDialogButton::primary(
      QStringLiteral("能力中心"),
      [self] {
        if (self) self->openPage(self->findChild<QWidget*>(QStringLiteral("app.capabilities")), self->pages_.pluginCenter,
                                 QStringLiteral("能力中心"));
      },
      centerOptions);
  buttons->addWidget(center);

  LumaverilGlassSurfaceOptions headerOptions;
  headerOptions.tier = LumaverilSurfaceTier::cleanCard;
  headerOptions.padding = QMargins(20, 16, 20, 16);
  header_ = new Header(left, right, headerOptions);
  header_->setObjectName(QStringLiteral("app.header"));
  column->addWidget(header_);

  // The grid.
  grid_ = new QWidget;
  grid_->setObjectName(QStringLiteral("app.grid"));
  // Let the cards' shadows through to the column.
  grid_->setProperty("lumaverilShadowPassThrough", true);
  gridLayout_ = new QGridLayout(grid_);
  gridLayout_->setContentsMargins(0, 0, 0, 0);
  gridLayout_->setHorizontalSpacing(kGridGap);
  gridLayout_->setVerticalSpacing(kGridGap);
  // The callback keeps the index and not a reference to the entry; it stays valid because entries_
  // is not changed after construction. The cards are only collected here, and relayout() puts them
  // into the grid.
  for (int i = 0; i < static_cast<int>(entries_.size()); ++i) {
    const FunctionEntry& entry = entries_[static_cast<std::size_t>(i)];
    auto* card = new _FunctionAppCard(QStringLiteral("app.") + entry.id, QStringLiteral("app.card.") + entry.id, [self, i] {
      if (self) platform::detach(self->tap(i), QStringLiteral("function panel tap"));
    });
    cards_.push_back(card);
  }
  column->addWidget(grid_);
  column->addStretch(1);

  // These are the same four providers that readInputs() reads. An input added there needs a
  // listener here too, or the cards would keep showing its old value until one of the others
  // changes. The callbacks ignore the value they get, since rebuild() reads everything again.
  auto* providers = new platform::ProviderListener(this);
  providers->listen(container_, core::activeCommunicatorProvider, [this](const core::RobotCommunicatorPtr&) { rebuild(); });
  providers->listen(container_, core::selectedRobotProvider,
                    [this](const std::optional<core::TextMap>&) { rebuild(); });
  providers->listen(container_, core::activeCameraCapabilitiesProvider, [this](const std::set<QString>&) { rebuild(); });
  providers->listen(container_, core::functionPanelPluginViewsProvider,
                    [this](const std::vector<core::FunctionPanelPluginView>&) { rebuild(); });
  connect(&LumaverilTextScale::instance(), &LumaverilTextScale::changed, this, [this] { relayout(); });
  // rebuild() gives the cards their first content and relayout() their first cells; until now no
  // card has been in the grid.
  rebuild();
  relayout();
}

FunctionPanelScreen::~FunctionPanelScreen() = default;

_FunctionAppCard* FunctionPanelScreen::card(const QString& id) const {
  // Gives the card at the position of the matching entry, which holds because the constructor made
  // one card per entry in the same order. An unknown id gives null.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].id == id) return cards_[i];
  }
  return nullptr;
}

bool FunctionPanelScreen::headerSideBySide() const { return header_->sideBySide(); }
QString FunctionPanelScreen::headerStatusText() const { return status_->text(); }
QString FunctionPanelScreen::countText() const { return count_->label(); }

int FunctionPanelScreen::cardHeightFor(double textScaleFactor) {
  // A factor below 1 does not shrink the card: 0.8 gives 182. Above 1 the height grows with the
  // text and is rounded to a whole pixel, so 1.25 gives 227.5 and then 228.
  return static_cast<int>(std::lround(kCardHeight * std::max(1.0, textScaleFactor)));
}

FunctionPanelInputs FunctionPanelScreen::readInputs() const {
  // Takes the values as they are now and subscribes to nothing; the listeners set up in the
  // constructor do the watching. The status line's colour callback, rebuild() and tap() all come
  // here, so they judge by the same sources.
  FunctionPanelInputs inputs;
  inputs.connected = container_.read(core::activeCommunicatorProvider) != nullptr;
  inputs.selectedRobot = container_.read(core::selectedRobotProvider);
  inputs.cameraCapabilities = container_.read(core::activeCameraCapabilitiesProvider);
  inputs.plugins = container_.read(core::functionPanelPluginViewsProvider);
  return inputs;
}

void FunctionPanelScreen::rebuild() {
  // Read once for the whole pass, so that the status line and all cards describe the same moment.
  const FunctionPanelInputs inputs = readInputs();
  status_->setText(inputs.connected ? QStringLiteral("选择应用或前往能力中心管理插件")
                                    : QStringLiteral("未连接机械臂 · 硬件与视觉应用已锁定"));
  // The colour depends on the connection too, and setText() carries only the text, so a repaint is
  // asked for as well.
  status_->update();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const FunctionEntry& entry = entries_[i];
    const FunctionCardState state = functionCardState(entry, inputs);
    cards_[i]->setModel(_FunctionAppCard::Model{entry.title, state.shownSubtitle, entry.icon, state.enabled,
                                                state.inDevelopment, state.pluginView});
  }
}

void FunctionPanelScreen::relayout() {
  const int columns = ResponsiveHelper(this).gridColumns();
  const int height = cardHeightFor(LumaverilTextScale::instance().factor());
  // This runs on every resize and show, so it stops when neither value has changed. Both members
  // start at 0 and the height is at least 182, so the first call always goes through and places
  // the cards.
  if (columns == columns_ && height == cardHeight_) return;
  columns_ = columns;
  cardHeight_ = height;
  // Taking a card out of the layout does not delete it. All of them leave first, so that no card
  // still holds an old cell while the new ones are being given out.
  for (_FunctionAppCard* card : cards_) gridLayout_->removeWidget(card);
  // A grid layout does not drop columns that have become empty. Going from four columns to two,
  // the last two would keep their stretch and go on taking a share of the width.
  for (int c = 0; c < gridLayout_->columnCount(); ++c) gridLayout_->setColumnStretch(c, 0);
  for (int i = 0; i < static_cast<int>(cards_.size()); ++i) {
    cards_[static_cast<std::size_t>(i)]->setFixedHeight(height);
    // Fills row by row: with three columns, index 5 goes to row 1, column 2. The column count must
    // be at least 1, as it is the divisor.
    gridLayout_->addWidget(cards_[static_cast<std::size_t>(i)], i / columns, i % columns);
  }
  // Equal stretch gives all columns the same share, also where the last row is not full: nine
  // cards in four columns leave one card in the third row, as wide as those above it.
  for (int c = 0; c < columns; ++c) gridLayout_->setColumnStretch(c, 1);
}

void FunctionPanelScreen::resizeEvent(QResizeEvent* event) {
  ShellPage::resizeEvent(event);
  relayout();
}

bool FunctionPanelScreen::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scroll_->viewport() && event->type() == QEvent::Resize) {
    // The column is as wide as there is room for, up to the maximum, and centred.
    const int room = scroll_->viewport()->width();
    // A viewport 1600 wide gives (1600 - 1280) / 2 = 160 on each side and a column of 1280. At
    // 1000 the half is negative, so the margin stays at 20 and the column gets 960. The two rules
    // meet at 1320.
    const int side = std::max(20, (room - kMaxContentWidth) / 2);
    centre_->setContentsMargins(side, 16, side, 24);
  }
  // The resize is only observed here; it is passed on to the base class and not swallowed.
  return ShellPage::eventFilter(watched, event);
}

void FunctionPanelScreen::showEvent(QShowEvent* event) {
  ShellPage::showEvent(event);
  // The columns or the text scale may call for another layout by the time the page is shown; if
  // not, relayout() returns at once.
  relayout();
}

QCoro::Task<void> FunctionPanelScreen::tap(int index) {
  // Everything the gate needs is copied before the dialog's wait: the panel may be gone after it.
  const FunctionEntry entry = entries_[static_cast<std::size_t>(index)];
  // Worked out from the providers at the time of the tap, so the gate does not depend on what the
  // card last displayed.
  const FunctionCardState state = functionCardState(entry, readInputs());
  QPointer<FunctionPanelScreen> self(this);
  // The card anchors the notices and the dialog, and openPage() starts its search for the
  // navigator from it.
  QPointer<QWidget> context(cards_[static_cast<std::size_t>(index)]);

  // 1. No usable camera: the notice, nothing else.
  if (!state.cameraAvailable) {
    // This comes before the preflight, so a camera card with no robot selected ends in this notice
    // and not in a blocker, whether or not an arm is connected.
    LumaverilToastOptions options;
    options.tone = LumaverilTone::warning;
    showDiagnosticSnackBar(context, kCameraNoticeFamily, kCameraNotice,
                           lumaverilToastNoticeBuilder(context, kCameraNotice, options));
    co_return;
  }

  // 2. The preflight check; a blocker is shown and waited for, and the tap ends there.
  const std::shared_ptr<const core::OperationPreflightService> preflight =
      container_.read(core::operationPreflightServiceProvider);
  // The service is told both whether an arm is connected and whether this entry needs one. Entries
  // in development are checked as well, so a blocker can end their tap before the development
  // notice is reached.
  const std::optional<core::OperationPreflightBlocker> blocker = preflight->checkFeatureEntry(
      state.cameraMode, entry.title, state.connected, entry.requiresCamera, entry.requiresConnection);
  if (blocker) {
    // The panel may be destroyed while the dialog is open, so no member may be used after this
    // wait. `blocker` is a local of the coroutine and stays valid until the dialog is done.
    co_await showOperationPreflightDialog(context, core::appShellCommandWriter(container_), *blocker);
    co_return;
  }

  // 3. The capability package does not run: a hint that does not hold the page back.
  if (entry.pluginId && state.pluginView &&
      state.pluginView->status != core::WorkstationPluginRuntimeStatus::running) {
    // Every status except running leads here, starting and updateAvailable included. A package
    // that the manager does not list has no view and gets no hint.
    const QString hint = entry.title + QStringLiteral(" 的托管能力包当前为“") + core::label(state.pluginView->status) +
                         QStringLiteral("”，可先在能力中心安装或启动。");
    LumaverilShowToastOptions options;
    options.durationMs = 3000;
    options.actionLabel = QStringLiteral("打开能力中心");
    // The action can be pressed while the toast is up, when the panel or the card may already be
    // gone, so both are checked. pluginCenter has a builder by then, because the constructor fills
    // in a placeholder when none was given.
    options.onAction = [self, context] {
      if (self && context) self->openPage(context, self->pages_.pluginCenter, QStringLiteral("能力中心"));
    };
    showLumaverilToast(context, hint, LumaverilTone::info, options);
  }

  // 4. The page, or the notice that the feature is still in development.
  openPage(context, entry.screen, entry.title);
}

// Each call makes a new page, and only once a navigator has been found to push it on, so no page
// is created without a place to go. `page` is a reference and must stay valid for the length of
// the call; tap() passes the builder in its own copy of the entry.
void FunctionPanelScreen::openPage(const QWidget* context, const FunctionPageBuilder& page, const QString& title) {
  // A null context falls back to the panel. The cast is needed because the notice and the
  // navigator are given a non-const widget.
  QWidget* notice = const_cast<QWidget*>(context != nullptr ? context : static_cast<const QWidget*>(this));
  // Of the cards, only those made by developing() directly get here, since plain() gives every
  // other entry a builder.
  if (!page) {
    const QString message = title + QStringLiteral(" 功能开发中...");
    LumaverilToastOptions options;
    options.tone = LumaverilTone::info;
    options.durationMs = 2000;
    showDiagnosticSnackBar(notice, kDevelopmentNoticeFamily, message,
                           lumaverilToastNoticeBuilder(notice, message, options));
    return;
  }
  // Over the shell, on the navigator of the tapped control; a panel shown on its own opens nothing.
  if (PageNavigator* navigator = PageNavigator::of(notice)) navigator->push(page());
}
