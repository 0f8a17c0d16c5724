/*
 * Shows the built-in templates as a searchable grid of cards and opens the chosen one. Each edit
 * of the search text goes into the state and then through rebuild(), which makes new cards for the
 * matching programs and has relayout() place them. Resizing, showing and text-scale changes call
 * relayout() alone, which does nothing while the column count and card height stay the same. A tap
 * starts a coroutine that waits for the dialog's answer and, if it is yes, puts the block page in
 * the gallery's place.
 */
#include "core/screens/blocks/app_store_screen.h"

#include "core/screens/blocks/app_store_card.h"
#include "core/screens/blocks/app_store_templates.h"
#include "core/screens/blocks/block_programming_screen.h"
#include "core/screens/blocks/block_programming_widgets.h"
#include "core/theme/lumaveril_text_scale.h"
#include "core/theme/lumaveril_theme.h"
#include "core/theme/responsive_helper.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_status_pill.h"
#include "core/widgets/lumaveril/lumaveril_studio_backdrop.h"
#include "core/widgets/shell/page_navigator.h"
#include "core/widgets/shell/shell_tappable.h"
#include "platform/async/detach.h"
#include "platform/providers/provider_scope.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollArea>

#include <algorithm>
#include <cmath>

namespace core {

// The templates are built once, with the time at which the gallery is created; later searches
// filter this same list.
_AppStoreScreenState::_AppStoreScreenState() : _localApps(_buildLocalApps(ProgramTime::now())) {}

// Returns fresh copies on each call, so a caller may keep them after the query changes.
std::vector<Program> _AppStoreScreenState::_filteredApps() const { return filterLocalApps(_localApps, _searchQuery); }

}  // namespace core

// The search field with the remote button beside it, or under it (aligned right) when the row is
// narrower than kSearchRowSideBySideWidth.
class AppStoreScreen::SearchRow : public QWidget {
 public:
  // The layout takes over both widgets. The button is remembered because its alignment has to
  // change with the direction.
  SearchRow(QLineEdit* field, QWidget* button) {
    box_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
    box_->setContentsMargins(0, 0, 0, 0);
    box_->setSpacing(10);
    box_->addWidget(field, 1);
    box_->addWidget(button, 0, Qt::AlignRight | Qt::AlignVCenter);
    button_ = button;
  }
  bool sideBySide() const { return box_->direction() == QBoxLayout::LeftToRight; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    // The limit is inclusive: at 480 the button is beside the field, at 479 under it.
    const bool wide = event->size().width() >= kSearchRowSideBySideWidth;
    const QBoxLayout::Direction direction = wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    // Leaves the layout alone unless the limit was crossed, so ordinary resizing does not
    // invalidate it again and again.
    if (box_->direction() == direction) return;
    box_->setDirection(direction);
    // Stacked, the button keeps only its right alignment, so it stays at its own width instead of
    // stretching across the row.
    box_->setAlignment(button_, wide ? Qt::AlignRight | Qt::AlignVCenter : Qt::AlignRight);
  }

 private:
  QBoxLayout* box_ = nullptr;
  QWidget* button_ = nullptr;
};

AppStoreScreen::AppStoreScreen(QWidget* parent) : AppStoreScreen(platform::rootContainer(), parent) {}

// The container is held by reference and passed on to the block page, so it must outlive this
// screen. The constructor creates the widgets first and calls rebuild() last, because that uses
// the count pill, the grid and the empty line.
AppStoreScreen::AppStoreScreen(platform::ProviderContainer& container, QWidget* parent)
    : ShellPage(parent), container_(container) {
  setObjectName(QStringLiteral("screen.store"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea;
  scroll_->setObjectName(QStringLiteral("store.scroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The scroll area and its content must be transparent, or they would hide the backdrop that
  // paintEvent draws on the page itself.
  scroll_->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  outer->addWidget(scroll_);

  auto* content = new QWidget;
  centre_ = new QHBoxLayout(content);
  centre_->setContentsMargins(20, 16, 20, 24);
  auto* columnWidget = new QWidget;
  columnWidget->setMaximumWidth(kMaxContentWidth);
  centre_->addWidget(columnWidget);
  // Watches the viewport rather than the page, since the viewport also changes width when the
  // vertical scroll bar comes or goes.
  scroll_->viewport()->installEventFilter(this);
  auto* column = new QVBoxLayout(columnWidget);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  scroll_->setWidget(content);

  // Header: back, title, the number of matching templates.
  QPointer<AppStoreScreen> self(this);
  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  auto* back = new core::BlockIconButton(core::BlockIcon::back, QStringLiteral("store.back"), QStringLiteral("返回"), 32);
  connect(back, &QAbstractButton::clicked, this, [self] {
    if (self) PageNavigator::maybePopRoute(self);
  });
  header->addWidget(back, 0, Qt::AlignVCenter);
  auto* title = new LumaverilLabel(QStringLiteral("应用商城"), lumaverilFont(20, lumaverilEmphasisWeight()),
                                   LumaverilLabel::primary());
  title->setObjectName(QStringLiteral("store.title"));
  header->addWidget(title, 0, Qt::AlignVCenter);
  count_ = new LumaverilStatusPill(QString(), LumaverilStatusPillOptions{LumaverilTone::neutral, false, true});
  count_->setObjectName(QStringLiteral("store.count"));
  header->addWidget(count_, 0, Qt::AlignVCenter);
  header->addStretch(1);
  column->addLayout(header);

  // The banner of the remote store.
  auto* bannerText = new QWidget;
  auto* bannerColumn = new QVBoxLayout(bannerText);
  bannerColumn->setContentsMargins(0, 0, 0, 0);
  bannerColumn->setSpacing(4);
  bannerColumn->addWidget(new LumaverilLabel(QStringLiteral("远程商城正在开发中"), lumaverilFont(15, lumaverilEmphasisWeight()),
                                             LumaverilLabel::primary()));
  auto* line = new LumaverilLabel(QStringLiteral("提供本地精选模板，可直接下载到积木编程。"), lumaverilFont(13),
                                  LumaverilLabel::secondary());
  line->setWordWrap(true);
  bannerColumn->addWidget(line);
  LumaverilGlassSurfaceOptions bannerOptions;
  bannerOptions.tier = LumaverilSurfaceTier::cleanCard;
  bannerOptions.padding = QMargins(18, 14, 18, 14);
  auto* banner = new LumaverilGlassSurface(bannerText, bannerOptions);
  banner->setObjectName(QStringLiteral("store.banner"));
  column->addWidget(banner);

  // The search, and the remote store's button, kept for later and never enabled.
  searchField_ = new QLineEdit;
  searchField_->setObjectName(QStringLiteral("store.search"));
  searchField_->setPlaceholderText(QStringLiteral("搜索本地任务..."));
  searchField_->setMinimumHeight(38);
  searchField_->setClearButtonEnabled(true);
  // textChanged also fires for the clear button and for text set by code, so the cards follow
  // those too. The query must be stored before rebuild(), which reads it from the state.
  connect(searchField_, &QLineEdit::textChanged, this, [this](const QString& text) {
    state_.setSearchQuery(text);
    rebuild();
  });
  LumaverilDialogButton::IconOptions remoteOptions;
  remoteOptions.key = QStringLiteral("store.remote");
  auto* remote = LumaverilDialogButton::outlined(QStringLiteral("远程接口保留"), nullptr, remoteOptions);
  searchRow_ = new SearchRow(searchField_, remote);
  searchRow_->setObjectName(QStringLiteral("store.search-row"));
  column->addWidget(searchRow_);

  // The cards, or the line that none matches.
  grid_ = new QWidget;
  grid_->setObjectName(QStringLiteral("store.grid"));
  grid_->setProperty("lumaverilShadowPassThrough", true);
  gridLayout_ = new QGridLayout(grid_);
  gridLayout_->setContentsMargins(0, 0, 0, 0);
  gridLayout_->setHorizontalSpacing(16);
  gridLayout_->setVerticalSpacing(16);
  column->addWidget(grid_);
  empty_ = new LumaverilLabel(QStringLiteral("没有匹配的本地任务"), lumaverilFont(14), LumaverilLabel::muted());
  empty_->setObjectName(QStringLiteral("store.empty"));
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setMinimumHeight(120);
  column->addWidget(empty_);
  column->addStretch(1);

  // A new text scale changes the card height even when the page keeps its size, so no resize event
  // would bring the cards up to date.
  connect(&LumaverilTextScale::instance(), &LumaverilTextScale::changed, this, [this] { relayout(); });
  rebuild();
}

AppStoreScreen::~AppStoreScreen() = default;

QString AppStoreScreen::countText() const { return count_->label(); }

bool AppStoreScreen::searchRowSideBySide() const { return searchRow_->sideBySide(); }

int AppStoreScreen::cardHeightFor(double textScaleFactor) {
  return static_cast<int>(std::lround(kCardHeight * std::max(1.0, textScaleFactor)));
}

// Replaces the whole set of cards instead of reusing those that still match. The old ones leave
// the layout and are hidden at once, but are deleted only when control returns to the event loop.
void AppStoreScreen::rebuild() {
  const std::vector<core::Program> shown = state_._filteredApps();
  count_->setLabel(QString::number(shown.size()) + QStringLiteral(" 项本地任务"));
  for (core::_AppCard* card : cards_) {
    gridLayout_->removeWidget(card);
    card->setObjectName(QString());
    // Until the deferred deletion runs, the old tap target is still in the widget tree. Clearing
    // its name keeps a lookup by "store.task.<id>" from finding it instead of the new card for the
    // same program.
    card->tapTarget()->setObjectName(QString());
    card->hide();
    card->deleteLater();  // a tap of its own may be running now
  }
  cards_.clear();
  QPointer<AppStoreScreen> self(this);
  for (const core::Program& program : shown) {
    // The callback copies the program because `shown` ends with this call, while the tap comes
    // later. The guarded pointer covers a tap that arrives after the page is gone.
    cards_.push_back(new core::_AppCard(program, [self, program] {
      if (self) platform::detach(self->_openLocalTask(program), QStringLiteral("program gallery open"));
    }));
  }
  empty_->setVisible(shown.empty());
  grid_->setVisible(!shown.empty());
  // Resetting the count defeats the early return in relayout(): the page's size is usually
  // unchanged after a search, and the new cards would otherwise never be added to the grid.
  columns_ = 0;  // place the new cards
  relayout();
}

void AppStoreScreen::relayout() {
  // The count must be at least 1, as it divides the card index below.
  const int columns = ResponsiveHelper(this).gridColumns();
  const int height = cardHeightFor(LumaverilTextScale::instance().factor());
  // Both values have to match. Comparing the columns alone would miss a change of text scale, and
  // the height alone a change of width.
  if (columns == columns_ && height == cardHeight_) return;
  columns_ = columns;
  cardHeight_ = height;
  for (core::_AppCard* card : cards_) gridLayout_->removeWidget(card);
  // QGridLayout never lowers its column count. Going from three columns to two, the third would
  // keep its stretch of 1 and hold a third of the width empty.
  for (int c = 0; c < gridLayout_->columnCount(); ++c) gridLayout_->setColumnStretch(c, 0);
  for (int i = 0; i < static_cast<int>(cards_.size()); ++i) {
    core::_AppCard* card = cards_[static_cast<std::size_t>(i)];
    card->setFixedHeight(height);
    // Fills row by row: with 3 columns, card 4 goes to row 1, column 1.
    gridLayout_->addWidget(card, i / columns, i % columns);
    // Must come after addWidget, which gives the card its parent; a new card shown before that
    // would open as a window of its own.
    card->show();
  }
  for (int c = 0; c < columns; ++c) gridLayout_->setColumnStretch(c, 1);
}

void AppStoreScreen::resizeEvent(QResizeEvent* event) {
  ShellPage::resizeEvent(event);
  relayout();
}

// Checks the layout again when the page appears, since the column count may have been worked out
// before it had its final size. If nothing changed this costs only the comparison.
void AppStoreScreen::showEvent(QShowEvent* event) {
  ShellPage::showEvent(event);
  relayout();
}

void AppStoreScreen::paintEvent(QPaintEvent*) {
  // The design system's studio backdrop, as under the block page that a template opens in.
  QPainter p(this);
  const auto& t = lvTokens(this);
  p.fillRect(rect(), t.canvas);
  // Painted over the plain canvas fill, so any translucent part of the gradient has a defined
  // colour under it.
  p.fillRect(rect(), LumaverilStudioBackdrop::gradient(QSizeF(size()), t));
}

bool AppStoreScreen::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scroll_->viewport() && event->type() == QEvent::Resize) {
    // The column is as wide as there is room for, up to the maximum, and centred.
    const int room = scroll_->viewport()->width();
    // A viewport of 1600 leaves 200 at each side of the 1200-wide column. At 1000 the difference
    // is negative and the minimum of 20 applies; centring starts to show above 1240.
    const int side = std::max(20, (room - kMaxContentWidth) / 2);
    centre_->setContentsMargins(side, 16, side, 24);
  }
  // The resize is only observed: it is passed on, so the viewport still handles it.
  return ShellPage::eventFilter(watched, event);
}

// Takes the program by value so that the coroutine keeps its own copy while the dialog is open.
// The card that was tapped, and the callback holding its copy, can be deleted in the meantime by a
// rebuild.
QCoro::Task<void> AppStoreScreen::_openLocalTask(core::Program program) {
  QPointer<AppStoreScreen> self(this);
  const std::optional<bool> answer = co_await showLumaverilDialog<bool>(this, [program](LumaverilDialogRoute& route) -> QWidget* {
    QStringList lines{QStringLiteral("作者：") + program.author()};
    // The description line is left out when the program has none, so the box shows two lines or
    // three.
    if (program.description()) lines << *program.description();
    lines << QStringLiteral("积木数量：") + QString::number(program.blocks().size());
    LumaverilDialogFrameOptions frame;
    frame.title = QStringLiteral("使用“") + program.name() + QStringLiteral("”");
    frame.subtitle = QStringLiteral("来源：本地精选任务");
    frame.tone = LumaverilTone::neutral;
    frame.body = core::programSummaryBox(lines);
    frame.key = QStringLiteral("store.open-dialog");
    LumaverilDialogButton::KeyOptions cancel;
    cancel.key = QStringLiteral("store.open.cancel");
    LumaverilDialogButton::PrimaryOptions use;
    use.key = QStringLiteral("store.open.use");
    // Both buttons hold the route by reference, so it has to stay valid for as long as they can be
    // clicked. They only close it with an answer; the navigation happens after the wait.
    frame.actions = {LumaverilDialogButton::ghost(QStringLiteral("取消"), [&route] { route.close(false); }, cancel),
                     LumaverilDialogButton::primary(QStringLiteral("下载并使用"), [&route] { route.close(true); }, use)};
    return new LumaverilDialogFrame(frame);
  });
  // The page may have been destroyed during the wait, so `self` is tested before any member is
  // used. An empty answer counts the same as a refusal.
  if (!self || answer != std::optional<bool>(true)) co_return;
  // The block page takes the gallery's place: leaving it returns below the gallery.
  PageNavigator* navigator = PageNavigator::of(self);
  // replaceTop acts on whatever page is on top. If another one has covered the gallery meanwhile,
  // it would be the one replaced, so the choice is dropped.
  if (navigator == nullptr || !navigator->isCurrent(self)) co_return;
  // The last use of the page's members: the container is read before the call, and nothing after
  // it relies on the gallery still existing.
  navigator->replaceTop(new BlockProgrammingScreen(container_, program));
}
