#pragma once

// The end-camera page "末端画面": a header with the camera mode, the live picture, and a status
// card that explains the picture and lets the operator refresh the preview and switch the
// floating window on and off. Being shown is the preview's demand: from the page's first drawing
// until it is destroyed.

#include "core/widgets/shell/shell_page.h"

#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class CameraStatusCard;
class CardPill;
class LiveCameraPreviewViewport;
class LumaverilLabel;
class QScrollArea;

namespace core {
class CameraPreviewController;
}
namespace platform {
class ProviderContainer;
}

// The status card, computed from its inputs with the time of each rebuild.
struct CameraStatusCardModel {
  QString statusMessage;
  bool hasFrame = false;
  bool starting = false;
  std::optional<qint64> lastFrameReceivedAt;  // wall microseconds
  std::optional<double> estimatedFps;
  bool paused = false;
  bool overlayEnabled = false;
  bool overlayVisible = false;
  bool canRefresh = false;
  bool canToggleOverlay = false;
};

// The summary sentence of the card, first match wins.
QString cameraStatusSummary(const CameraStatusCardModel& model, bool frozen);
// The raw status line is shown while paused or when it says why there is no picture.
bool cameraStatusShowsHelperText(const CameraStatusCardModel& model);

class CameraViewScreen : public ShellPage {
  Q_OBJECT

 public:
  // On the application's container.
  explicit CameraViewScreen(QWidget* parent = nullptr);
  explicit CameraViewScreen(platform::ProviderContainer& container, QWidget* parent = nullptr);
  ~CameraViewScreen() override;

  CameraStatusCard* statusCard() const { return card_; }
  LiveCameraPreviewViewport* preview() const { return preview_; }
  // The header's camera mode pill.
  QString cameraModeText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild();

  platform::ProviderContainer& container_;
  std::shared_ptr<core::CameraPreviewController> previewController_;
  QScrollArea* scroll_ = nullptr;
  QWidget* column_ = nullptr;
  CardPill* modePill_ = nullptr;
  LiveCameraPreviewViewport* preview_ = nullptr;
  CameraStatusCard* card_ = nullptr;
  bool shownOnce_ = false;
};

class LumaverilDialogButton;

// The page's status card ("画面状态").
class CameraStatusCard : public QWidget {
  Q_OBJECT

 public:
  CameraStatusCard(std::function<void()> onRefresh, std::function<void()> onToggleOverlay, QWidget* parent = nullptr);
  void setModel(const CameraStatusCardModel& model);

  QString summaryText() const;
  QString badgeText() const;
  QString frameTimeText() const;
  QString rateText() const;  // empty when not shown
  QString overlayText() const;
  QString helperText() const;  // empty when not shown
  LumaverilDialogButton* refreshButton() const { return refresh_; }
  LumaverilDialogButton* overlayButton() const { return overlay_; }

 private:
  std::function<void()> onRefresh_;
  std::function<void()> onToggleOverlay_;
  bool overlayVisible_ = false;
  LumaverilLabel* summary_ = nullptr;
  CardPill* badge_ = nullptr;
  CardPill* time_ = nullptr;
  CardPill* rate_ = nullptr;
  CardPill* overlayState_ = nullptr;
  LumaverilLabel* helper_ = nullptr;
  LumaverilDialogButton* refresh_ = nullptr;
  LumaverilDialogButton* overlay_ = nullptr;
};
