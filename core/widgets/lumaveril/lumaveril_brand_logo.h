#pragma once

// The brand logo: the logo image tinted in the primary text colour at the given height. When
// the image cannot be loaded, a compact row of the dot mark and the wordmark shows instead.

#include <QImage>
#include <QWidget>

class LumaverilBrandLogo : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kDefaultImagePath = QStringLiteral(":/assets/branding/lumaveril_brand_logo.png");
  static inline const QString kWordmark = QStringLiteral("Lumaveril");

  explicit LumaverilBrandLogo(double height = 24, QWidget* parent = nullptr,
                              const QString& imagePath = kDefaultImagePath);

  double logoHeight() const { return height_; }
  // Whether the image could not be loaded and the dot mark with the wordmark shows.
  bool showsFallback() const { return image_.isNull(); }

  // Fallback sizes: mark 0.78 of the height, gap 8, wordmark 0.62 of the height.
  double fallbackMarkSize() const { return height_ * 0.78; }
  double fallbackTextSize() const { return height_ * 0.62; }
  QFont wordmarkFont() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double height_;
  QImage image_;
};
