#pragma once

// The page shown in place of a page that needs a connected arm while none is connected: a
// chain-link icon, the title and a hint, centred. Sizes follow the screen scaling.

#include <QWidget>

class LumaverilScreenScale;

class PlaceholderScreen : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kHint = QStringLiteral("请先连接机械臂设备");

  explicit PlaceholderScreen(const QString& title, QWidget* parent = nullptr);

  QString title() const { return title_; }

  // Scaled sizes of the column: icon, gap, title font, gap, hint font.
  struct Metrics {
    double iconSize;
    double iconGap;
    double titleFontSize;
    double titleGap;
    double hintFontSize;
  };
  static Metrics metrics(const LumaverilScreenScale& scale);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString title_;
};
