#pragma once

// The connection page's connecting dialog: one modal dialog at a time with a live progress
// text. The connect entry opens it, the connect flow changes its text and closes it; a token
// lease makes sure that only the dialog that is current gets closed, so a late close of an
// earlier attempt never closes a newer dialog or any other route.
//
//   ConnectingDialog dialog(page);
//   dialog.show(displayName, serial);            // opens, or only changes the text of an open one
//   dialog.updateMessage("正在选择机械臂...");   // only while a dialog is current
//   dialog.dismiss();                             // closes the dialog this page opened last

#include "core/services/discovery/connection_dialog_lease.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class LumaverilDialogRoute;
class QWidget;

class ConnectingDialog : public QObject {
  Q_OBJECT

 public:
  static const QString kInitialMessage;   // "正在检查设备的有线和 Wi-Fi 地址..."
  static const QString kDefaultProgress;  // "正在启动机械臂驱动进程\n通常需要 5-15 秒，请耐心等待"

  // `page` is the dialog's context (its window shows the dialog) and owns this object.
  explicit ConnectingDialog(QWidget* page);

  // Whether the page is mounted and whether it is disposed (by default: the page exists and is
  // in a window; never disposed).
  void setPageChecks(std::function<bool()> mounted, std::function<bool()> disposed);

  // Sets the progress text; opens the dialog when none is current. Nothing while the page is
  // not mounted.
  void show(const QString& displayName, const QString& serial, const QString& progressMessage = kDefaultProgress);
  // Changes the text, only while the page is mounted, not disposed and a dialog is current.
  void updateMessage(const QString& text);
  // Closes the dialog this page opened last when it is still the current one; never fails.
  void dismiss();

  const QString& message() const { return message_; }
  core::ConnectionDialogLease& lease() { return lease_; }
  // Lease token of the dialog this page opened last (none after it closed).
  std::optional<int> token() const { return token_; }
  // The open dialog's layer, while the dialog this page opened last is open.
  QWidget* overlay() const;

 signals:
  void messageChanged(const QString& message);

 private:
  bool mounted() const;
  bool disposed() const;
  void setMessage(const QString& text);

  QPointer<QWidget> page_;
  std::function<bool()> mounted_;
  std::function<bool()> disposed_;
  QString message_;
  core::ConnectionDialogLease lease_;
  std::optional<int> token_;
  // The route that shows that dialog: valid while `routeObject_` lives.
  QPointer<QObject> routeObject_;
  LumaverilDialogRoute* route_ = nullptr;
};

// The dialog's title: "正在连接机械臂 " + serial when the display name is the serial, else
// "正在连接 " + display name.
QString connectingDialogTitle(const QString& displayName, const QString& serial);
