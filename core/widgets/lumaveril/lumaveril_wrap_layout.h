#pragma once

// Lays its items out in rows at their preferred sizes, `spacing` apart in both directions,
// starting a new row when the next item does not fit; each row flush left or flush right, its
// items centred vertically. Toolbars and dialog footers use it.

#include <QLayout>
#include <QList>

class LumaverilWrapLayout : public QLayout {
 public:
  enum class Alignment { start, end };

  LumaverilWrapLayout(QWidget* parent, int spacing, Alignment alignment = Alignment::start);
  ~LumaverilWrapLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;     // everything in one row
  QSize minimumSize() const override;  // the widest item
  void setGeometry(const QRect& rect) override;

 private:
  int arrange(const QRect& rect, bool apply) const;

  QList<QLayoutItem*> items_;
  int gap_;
  Alignment alignment_;
};
