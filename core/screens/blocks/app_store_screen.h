#pragma once

// The program gallery ("应用商城"): the built-in template programs, a search over them, and a
// dialog that opens the chosen one in the block programming page in the gallery's place. The
// remote store is not in service: the banner says so and its button stays disabled. Pushed on
// the shell's route stack by the apps page; its back button pops it.
//
//   navigator->push(new AppStoreScreen(container));

#include "core/models/block_program.h"
#include "core/widgets/shell/shell_page.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <vector>

namespace platform {
class ProviderContainer;
}
namespace core {
class _AppCard;
}

class LumaverilLabel;
class LumaverilStatusPill;
class QGridLayout;
class QHBoxLayout;
class QLineEdit;
class QScrollArea;

namespace core {

// What the gallery holds: its templates, made once when it starts, and the search text as last
// typed.
class _AppStoreScreenState {
 public:
  _AppStoreScreenState();

  const std::vector<Program>& localApps() const { return _localApps; }
  const QString& searchQuery() const { return _searchQuery; }
  void setSearchQuery(const QString& query) { _searchQuery = query; }
  // The templates that match the search, in their order.
  std::vector<Program> _filteredApps() const;

 private:
  std::vector<Program> _localApps;
  QString _searchQuery;
};

}  // namespace core

class AppStoreScreen : public ShellPage {
  Q_OBJECT

 public:
  static constexpr int kMaxContentWidth = 1200;
  static constexpr double kCardHeight = 236;
  // The search row puts the remote button under the field below this width.
  static constexpr int kSearchRowSideBySideWidth = 480;

  // On the application's container.
  explicit AppStoreScreen(QWidget* parent = nullptr);
  explicit AppStoreScreen(platform::ProviderContainer& container, QWidget* parent = nullptr);
  ~AppStoreScreen() override;

  const core::_AppStoreScreenState& state() const { return state_; }
  // The cards shown now, in order.
  const std::vector<core::_AppCard*>& cards() const { return cards_; }
  int columnCount() const { return columns_; }
  QString countText() const;
  bool searchRowSideBySide() const;
  // The card height for a text scale factor (taken as at least 1).
  static int cardHeightFor(double textScaleFactor);

  // The dialog of a tapped template; "下载并使用" puts a block page with it in the gallery's place.
  QCoro::Task<void> _openLocalTask(core::Program program);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class SearchRow;

  void rebuild();
  void relayout();

  platform::ProviderContainer& container_;
  core::_AppStoreScreenState state_;
  QScrollArea* scroll_ = nullptr;
  QHBoxLayout* centre_ = nullptr;
  QLineEdit* searchField_ = nullptr;
  SearchRow* searchRow_ = nullptr;
  LumaverilStatusPill* count_ = nullptr;
  QWidget* grid_ = nullptr;
  QGridLayout* gridLayout_ = nullptr;
  LumaverilLabel* empty_ = nullptr;
  std::vector<core::_AppCard*> cards_;
  int columns_ = 0;
  int cardHeight_ = 0;
};
