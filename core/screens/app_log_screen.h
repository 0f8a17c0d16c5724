#pragma once

// The application log page (so far its plain form): the title, the number of entries and every
// entry newest first, one line each with time, level, module and message. It needs no
// connected arm.

#include "core/models/app_log_entry.h"
#include "core/widgets/shell_page.h"

#include <vector>

class QScrollArea;
class LumaverilLabel;

class AppLogLines;

class AppLogScreen : public ShellPage {
  Q_OBJECT

 public:
  explicit AppLogScreen(QWidget* parent = nullptr);

  // The entries shown, newest first.
  const std::vector<core::AppLogEntry>& shownEntries() const;
  // "12 条"
  QString countText() const;

 protected:
  void safeAreaChanged() override;

 private:
  void show(const std::vector<core::AppLogEntry>& entries);

  LumaverilLabel* count_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  AppLogLines* lines_ = nullptr;
};
