/*
 * Builds the block editor page and connects its widgets to a state object that holds the program,
 * the selection and the run status. Presses and edits go from the widgets to the state, whose
 * signals come back here: a general change rewrites the controls, a replaced block updates one
 * card, and a text change touches the name field. Widgets therefore have to exist before the
 * signals are connected, and the state is started last. Longer actions are detached, so their
 * callbacks hold guarded pointers in case the page or state is gone. Geometry is set by hand and
 * switches between three columns and one tabbed panel with the window's width.
 */
#include "core/screens/blocks/block_programming_screen.h"

#include "core/screens/blocks/block_programming_widgets.h"
#include "core/screens/blocks/block_properties_panel.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/device/device_config_sections.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_studio_backdrop.h"
#include "core/widgets/lumaveril/lumaveril_switch.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "core/widgets/lumaveril/lumaveril_wrap_layout.h"
#include "core/widgets/shell/diagnostic_snack_bar.h"
#include "core/widgets/shell/page_navigator.h"
#include "platform/async/detach.h"
#include "platform/providers/provider_scope.h"
#include "platform/providers/providers.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace {

const QString kNoticeFamily = QStringLiteral("blocks.notice");

// The widget is returned without a parent; the caller has to give it one or place it in a layout,
// which then takes care of its ownership.
QWidget* passThrough() {
  auto* widget = new QWidget();
  widget->setProperty("lumaverilShadowPassThrough", true);
  return widget;
}

// The zero-gravity switch: shows the page's mode; a press asks the page to change it and the
// page's answer (not the press) moves the knob.
class GravitySwitch : public LumaverilSwitch {
 public:
  GravitySwitch() { setObjectName(QStringLiteral("blocks.gravity")); }

 protected:
  // A click would normally flip the button through this hook. With it empty, clicked is still
  // emitted and reaches the page's handler, while the checked state changes only when refresh()
  // sets it from the state's mode.
  void nextCheckState() override {}
};

}  // namespace

BlockProgrammingScreen::BlockProgrammingScreen(std::optional<core::Program> initialProgram, QWidget* parent)
    : BlockProgrammingScreen(platform::rootContainer(), std::move(initialProgram), parent) {}

BlockProgrammingScreen::BlockProgrammingScreen(platform::ProviderContainer& container,
                                               std::optional<core::Program> initialProgram, QWidget* parent)
    : ShellPage(parent),
      container_(container),
      state_(new core::_BlockProgrammingScreenState(container, std::move(initialProgram), this)) {
  setObjectName(QStringLiteral("screen.blocks"));
  // The guarded pointer turns null when the page is destroyed, so a notice that arrives later is
  // dropped.
  QPointer<BlockProgrammingScreen> self(this);
  state_->page = this;
  state_->onNotice = [self](const QString& message) {
    if (self) self->_showSnackBar(message);
  };
  // The handlers connected below and refresh() use the name field, canvas and buttons without null
  // checks, so the widgets must be built first.
  build();
  connect(state_, &core::_BlockProgrammingScreenState::changed, this, [this] { refresh(); });
  connect(state_, &core::_BlockProgrammingScreenState::blockReplaced, this, [this](int index) { onBlockReplaced(index); });
  connect(state_, &core::_BlockProgrammingScreenState::textsChanged, this, [this] {
    // Equal text is left alone because setText() moves the cursor to the end, which would disturb
    // someone typing. Blocking the signals keeps the new text from going back into setNameText().
    if (nameField_->text() != state_->nameText()) {
      const QSignalBlocker quiet(nameField_);
      nameField_->setText(state_->nameText());
    }
  });
  // Starting comes after the connections, so that changes made during the start are seen; the
  // refresh that follows fills the controls even if the start signals nothing.
  state_->setAttached(true);
  state_->start();
  refresh();
}

BlockProgrammingScreen::~BlockProgrammingScreen() {
  // The state is marked as detached before it is disposed, so during disposal it already counts as
  // having no page.
  state_->setAttached(false);
  state_->dispose();
}

void BlockProgrammingScreen::build() {
  QPointer<core::_BlockProgrammingScreenState> state(state_);
  toolbar_ = buildToolbar();
  toolbar_->setParent(this);

  body_ = passThrough();
  body_->setParent(this);
  // The tab order is a contract: 0 is the palette, 1 the sequence and 2 the properties. The same
  // numbers are passed to setNarrowTab() below and index the panel arrays in layoutBody() and
  // refresh(), so all of them must change together.
  tabs_ = new LumaverilSegmentedControl(QStringLiteral("blocks.tab"),
                                        {{QStringLiteral("palette"), QStringLiteral("积木库"), {}},
                                         {QStringLiteral("sequence"), QStringLiteral("执行序列"), {}},
                                         {QStringLiteral("properties"), QStringLiteral("属性"), {}}},
                                        state_->narrowTab(), [state](int index) {
                                          if (state) state->setNarrowTab(index);
                                        });
  tabs_->setParent(body_);

  // The panels are children of body_ but in no layout; they have no useful size until layoutBody()
  // places them.
  const auto panel = [this](QWidget* child, const QString& key) {
    LumaverilGlassSurface::Options options;
    options.padding = QMargins(14, 14, 14, 14);
    options.tier = LumaverilSurfaceTier::cleanCard;
    auto* surface = new LumaverilGlassSurface(child, options, body_);
    surface->setObjectName(key);
    return surface;
  };
  QPointer<BlockProgrammingScreen> self(this);
  palette_ = new core::_BlockPalette([self](core::BlockType type) {
    if (!self) return;
    self->state_->_addBlock(type);
    // In the narrow layout the palette covers the sequence, so adding a block moves on to the
    // sequence tab, where it can be seen. This callback guards the page and not just the state
    // because it reads wide_.
    if (!self->wide_) self->state_->setNarrowTab(1);
  });
  canvas_ = new core::_BlockCanvas();
  canvas_->onSelect = [self](int index) {
    if (!self) return;
    self->state_->select(index);
    // The properties are hidden behind the sequence in the narrow layout, so a selection opens
    // their tab.
    if (!self->wide_) self->state_->setNarrowTab(2);
  };
  canvas_->onDelete = [state](int index) {
    if (state) state->_deleteBlock(index);
  };
  canvas_->onReorder = [state](int from, int to) {
    if (state) state->_reorderBlocks(from, to);
  };
  properties_ = new core::_BlockProperties(container_);
  properties_->onUpdate = [state](const core::Block& block) {
    // An edit that arrives after the selection was cleared is dropped. The test also protects the
    // dereference of selectedIndex(), which relies on a selected block having an index.
    if (state && state->selectedBlock() != nullptr) state->_updateBlock(*state->selectedIndex(), block);
  };
  properties_->onDelete = [state] {
    if (state && state->selectedIndex()) state->_deleteBlock(*state->selectedIndex());
  };
  properties_->onRecordAllJoints = [state] {
    if (state) state->_recordAllJoints();
  };
  properties_->onRecordJointAngle = [state](int joint) {
    if (state) state->_recordJointAngle(joint);
  };
  properties_->onRecordCurrentPose = [state] {
    if (state) state->_recordCurrentPose();
  };
  properties_->onOpenTrajectoryTeaching = [state] {
    if (state) platform::detach(state->_openTrajectoryTeaching(), QStringLiteral("block page teaching"));
  };
  palettePanel_ = panel(palette_, QStringLiteral("blocks.palette-panel"));
  canvasPanel_ = panel(canvas_, QStringLiteral("blocks.canvas-panel"));
  propertiesPanel_ = panel(properties_, QStringLiteral("blocks.properties-panel"));
}

// The title and the actions form two groups in a wrapping layout, so on a narrow page the action
// group moves to the next row as a whole. The content widget is kept in toolbarContent_ because
// layoutBody() asks its layout for the height at a given width.
QWidget* BlockProgrammingScreen::buildToolbar() {
  QPointer<core::_BlockProgrammingScreenState> state(state_);
  auto* content = passThrough();
  toolbarContent_ = content;
  auto* wrap = new LumaverilWrapLayout(content, 10);

  auto* titleGroup = passThrough();
  auto* title = new QHBoxLayout(titleGroup);
  title->setContentsMargins(0, 0, 0, 0);
  title->setSpacing(10);
  auto* back = new core::BlockIconButton(core::BlockIcon::back, QStringLiteral("blocks.back"), QStringLiteral("返回"), 32);
  connect(back, &QAbstractButton::clicked, this, [state] {
    if (state) platform::detach(state->_exitScreen(), QStringLiteral("block page exit"));
  });
  title->addWidget(back);
  title->addWidget(new LumaverilLabel(QStringLiteral("积木编程"), lumaverilFont(17, QFont::DemiBold), LumaverilLabel::primary()));
  nameField_ = new QLineEdit(state_->nameText());
  nameField_->setObjectName(QStringLiteral("blocks.name"));
  nameField_->setPlaceholderText(QStringLiteral("程序名称"));
  nameField_->setFixedWidth(180);
  nameField_->setMinimumHeight(34);
  // This fires for typed text and for text set by code, which is why the places that copy the
  // state's name into the field block its signals.
  connect(nameField_, &QLineEdit::textChanged, this, [state](const QString& text) {
    if (state) state->setNameText(text);
  });
  title->addWidget(nameField_);
  count_ = new LumaverilLabel(QString(), lumaverilMonoStyle(QColor(), 12.5).font, LumaverilLabel::secondary());
  count_->setObjectName(QStringLiteral("blocks.count"));
  title->addWidget(count_);
  wrap->addWidget(titleGroup);

  auto* actionGroup = passThrough();
  auto* actions = new QHBoxLayout(actionGroup);
  actions->setContentsMargins(0, 0, 0, 0);
  actions->setSpacing(6);
  gravityLabel_ = new LumaverilLabel(QStringLiteral("零重力模式"), lumaverilFont(13, QFont::Medium), LumaverilLabel::secondary());
  gravityLabel_->setObjectName(QStringLiteral("blocks.gravity-label"));
  actions->addWidget(gravityLabel_);
  gravitySwitch_ = new GravitySwitch();
  connect(gravitySwitch_, &QAbstractButton::clicked, this, [state] {
    if (state) platform::detach(state->_toggleZeroGravityMode(), QStringLiteral("block page zero gravity"));
  });
  actions->addWidget(gravitySwitch_);
  actions->addSpacing(8);
  LumaverilDialogButton::PrimaryOptions run;
  run.key = QStringLiteral("blocks.run");
  run.compact = true;
  run.icon = [](QPainter& p, const QRectF& r, const QColor& c) { core::paintBlockIcon(p, core::BlockIcon::play, r, c); };
  runButton_ = LumaverilDialogButton::primary(QStringLiteral("运行"), [state] {
    if (state) platform::detach(state->_runProgram(), QStringLiteral("block page run"));
  }, run);
  LumaverilDialogButton::KeyOptions stop;
  stop.key = QStringLiteral("blocks.stop");
  stopButton_ = LumaverilDialogButton::danger(QStringLiteral("停止"), [state] {
    if (state) platform::detach(state->_stopProgram(), QStringLiteral("block page stop"));
  }, stop);
  // Both buttons stay in the row, and refresh() makes exactly one of them visible.
  actions->addWidget(runButton_);
  actions->addWidget(stopButton_);
  actions->addSpacing(8);
  const auto action = [&actions](const QString& key, core::BlockIcon icon, const QString& label, const QString& tooltip,
                                 std::function<void()> onPressed) {
    actions->addWidget(new core::_ToolbarActionButton(key, icon, label, tooltip, std::move(onPressed)));
  };
  action(QStringLiteral("blocks.new"), core::BlockIcon::newDocument, QStringLiteral("新建"), QStringLiteral("新建程序"), [state] {
    if (state) state->_newProgram();
  });
  action(QStringLiteral("blocks.open"), core::BlockIcon::folderOpen, QStringLiteral("打开"), QStringLiteral("打开程序"), [state] {
    if (state) platform::detach(state->_loadProgram(), QStringLiteral("block page open"));
  });
  action(QStringLiteral("blocks.save"), core::BlockIcon::save, QStringLiteral("保存"), QStringLiteral("保存程序"), [state] {
    if (state) platform::detach(state->_saveProgram(), QStringLiteral("block page save"));
  });
  action(QStringLiteral("blocks.info"), core::BlockIcon::info, QStringLiteral("信息"), QStringLiteral("程序信息"), [state] {
    if (state) platform::detach(state->_editProgramInfo(), QStringLiteral("block page information"));
  });
  action(QStringLiteral("blocks.upload"), core::BlockIcon::upload, QStringLiteral("上传"), QStringLiteral("上传到商城"), [state] {
    if (!state) return;
    // A handler set on the state replaces the built-in upload completely; _uploadApp() runs only
    // when there is none.
    if (state->onUpload) {
      state->onUpload();
    } else {
      platform::detach(state->_uploadApp(), QStringLiteral("block page upload"));
    }
  });
  wrap->addWidget(actionGroup);

  LumaverilGlassSurface::Options options;
  // layoutBody() repeats these margins as numbers: 28 is the left and right 14, 20 the top and
  // bottom 10. Changing them here alone would give the toolbar a wrong height.
  options.padding = QMargins(14, 10, 14, 10);
  auto* surface = new LumaverilGlassSurface(content, options);
  surface->setObjectName(QStringLiteral("blocks.toolbar"));
  return surface;
}

void BlockProgrammingScreen::resizeEvent(QResizeEvent* event) {
  ShellPage::resizeEvent(event);
  layoutBody();
}

void BlockProgrammingScreen::safeAreaChanged() { layoutBody(); }

void BlockProgrammingScreen::paintEvent(QPaintEvent*) {
  // The design system's studio backdrop under the toolbar and the panels.
  QPainter p(this);
  const auto& t = lvTokens(this);
  p.fillRect(rect(), t.canvas);
  p.fillRect(rect(), LumaverilStudioBackdrop::gradient(QSizeF(size()), t));
}

// The page may not yet be inside its navigator or final window when it is constructed, so the pop
// guard and the width-dependent layout are dealt with again on each show.
void BlockProgrammingScreen::showEvent(QShowEvent* event) {
  ShellPage::showEvent(event);
  guardPops();
  state_->_synchronizeControlSession();
  layoutBody();
}

void BlockProgrammingScreen::guardPops() {
  PageNavigator* navigator = PageNavigator::of(this);
  // Repeated shows are harmless, since a navigator that already has the guard is skipped. It is
  // also not installed while the page is not the active one; a later show tries again.
  if (navigator == nullptr || navigator == guarded_ || !navigator->isActive(this)) return;
  guarded_ = navigator;
  QPointer<core::_BlockProgrammingScreenState> state(state_);
  // The guard always answers false and hands over to _exitScreen(), the same route the back button
  // takes.
  navigator->setPopGuard(this, [state] {
    if (state) platform::detach(state->_exitScreen(), QStringLiteral("block page exit"));
    return false;
  });
}

void BlockProgrammingScreen::layoutBody() {
  // A resize or safe-area change can come before build() has made the body, and there is nothing
  // to place yet.
  if (body_ == nullptr) return;
  const QMargins insets = safeAreaInsets();
  const QRect area = rect().marginsRemoved(insets).adjusted(16, 12, -16, -12);
  // The toolbar's groups wrap onto further rows when the width is short.
  const int toolbarHeight = toolbarContent_->layout()->heightForWidth(std::max(1, area.width() - 28)) + 20;
  // For a 1280 × 800 page without insets the area is 1248 × 776. If the content needs 44, the
  // toolbar is 64 high and the body starts at 12 + 64 + 12 = 88 with height 700.
  toolbar_->setGeometry(area.left(), area.top(), area.width(), toolbarHeight);
  const QRect bodyRect(area.left(), area.top() + toolbarHeight + 12, area.width(),
                       std::max(0, area.height() - toolbarHeight - 12));
  body_->setGeometry(bodyRect);
  // The window's width decides the layout, not the page's own, which can be smaller.
  const int windowWidth = window() != nullptr ? window()->width() : width();
  const bool wide = windowWidth >= kBlockWideLayoutMinWidth;
  const bool changedLayout = wide != wide_;
  wide_ = wide;
  const int w = bodyRect.width();
  const int h = bodyRect.height();
  if (wide_) {
    tabs_->hide();
    constexpr int kGap = 12;
    // The canvas takes what the fixed columns leave: at width 1248 it gets 1248 − 212 − 300 − 24 =
    // 712, and the properties start at 948 and end at 1248. Below 536 the canvas width stops at 0.
    const int middle = std::max(0, w - 212 - 300 - 2 * kGap);
    palettePanel_->setGeometry(0, 0, 212, h);
    canvasPanel_->setGeometry(212 + kGap, 0, middle, h);
    propertiesPanel_->setGeometry(212 + kGap + middle + kGap, 0, 300, h);
    palettePanel_->show();
    canvasPanel_->show();
    propertiesPanel_->show();
  } else {
    tabs_->show();
    // refresh() leaves the tab bar alone in the wide layout, so its selection can be out of date
    // when the layout turns narrow.
    tabs_->setCurrent(state_->narrowTab());
    const int tabsHeight = tabs_->sizeHint().height();
    tabs_->setGeometry(0, 0, w, tabsHeight);
    const QRect shown(0, tabsHeight + 10, w, std::max(0, h - tabsHeight - 10));
    LumaverilGlassSurface* panels[3] = {palettePanel_, canvasPanel_, propertiesPanel_};
    for (int i = 0; i < 3; ++i) {
      panels[i]->setGeometry(shown);
      panels[i]->setVisible(i == state_->narrowTab());
    }
  }
  // refresh() reads wide_, so the new value has to be stored before this call. It does not call
  // layoutBody(), so there is no recursion.
  if (changedLayout) refresh();
}

// Copies the whole state into the controls and may be run at any time after build(); controls that
// could echo or lose the cursor are written only when they differ.
void BlockProgrammingScreen::refresh() {
  const core::_BlockProgrammingScreenState& s = *state_;
  const std::vector<core::Block>& blocks = s.program().blocks();
  count_->setText(QString::number(blocks.size()) + QStringLiteral(" 个积木"));
  const bool gravity = s.zeroGravityMode();
  if (gravitySwitch_->isChecked() != gravity) {
    // setChecked() does not go through nextCheckState() and does not emit clicked, so the knob
    // moves without asking for another mode change.
    gravitySwitch_->setChecked(gravity);
    gravitySwitch_->update();
  }
  gravitySwitch_->setToolTip(gravity ? QStringLiteral("切换到普通模式") : QStringLiteral("进入零重力模式"));
  gravityLabel_->setFont(lumaverilFont(13, gravity ? QFont::DemiBold : QFont::Medium));
  runButton_->setVisible(!s.isRunning());
  stopButton_->setVisible(s.isRunning());
  if (nameField_->text() != s.nameText()) {
    const QSignalBlocker quiet(nameField_);
    nameField_->setText(s.nameText());
  }
  // Steps that ended with their stop unconfirmed are no run: the stop button stays for them.
  canvas_->setBlocks(blocks, s.selectedIndex(), s.isRunning() && !s.stepsEnded(), s.stepsEnded());
  refreshProperties();
  // Visibility is enough here, since layoutBody() gave the three panels the same rectangle. The
  // wide layout is skipped because it keeps them all visible.
  if (!wide_) {
    if (tabs_->current() != s.narrowTab()) tabs_->setCurrent(s.narrowTab());
    LumaverilGlassSurface* panels[3] = {palettePanel_, canvasPanel_, propertiesPanel_};
    for (int i = 0; i < 3; ++i) panels[i]->setVisible(i == s.narrowTab());
  }
}

void BlockProgrammingScreen::refreshProperties() {
  const core::Block* selected = state_->selectedBlock();
  // The panel is handed a copy of the block, not a pointer into the program's list, which edits
  // can reallocate; no selection is passed as an empty optional.
  properties_->setBlock(selected != nullptr ? std::optional<core::Block>(*selected) : std::nullopt);
}

void BlockProgrammingScreen::onBlockReplaced(int index) {
  const std::vector<core::Block>& blocks = state_->program().blocks();
  // An index that no longer fits the list is ignored. Otherwise one card is replaced without
  // resetting the whole canvas, and the properties follow only if that block is selected; an empty
  // selection never equals an index.
  if (index < 0 || index >= static_cast<int>(blocks.size())) return;
  canvas_->replaceBlock(index, blocks[static_cast<std::size_t>(index)]);
  if (state_->selectedIndex() == index) refreshProperties();
}

void BlockProgrammingScreen::_showSnackBar(const QString& message) {
  if (!state_->isShown()) return;
  // Earlier toasts are cleared first, so the new message takes their place instead of joining
  // them.
  LumaverilToastHost::of(this)->clear();
  LumaverilToastOptions options;
  options.tone = LumaverilTone::neutral;
  options.durationMs = core::kBlockNoticeMs;
  showDiagnosticSnackBar(this, kNoticeFamily, message, lumaverilToastNoticeBuilder(this, message, options));
}
