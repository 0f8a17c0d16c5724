#pragma once

// Small painted controls of the joint page: a button with an optional glyph, a segmented row
// whose segments are enabled one by one, and a joint slider in radians.

#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class LumaverilSlider;

namespace core {

enum class JointGlyph { none, power, pause, play, minus, plus, close, expand, collapse };

class JointPageButton : public QAbstractButton {
  Q_OBJECT

 public:
  enum class Style { primary, tonal, danger, accent, icon };

  JointPageButton(const QString& key, const QString& label, JointGlyph glyph, Style style,
                  std::function<void()> onPressed, QWidget* parent = nullptr);

  void setStyle(Style style);
  Style style() const { return style_; }
  void setGlyph(JointGlyph glyph);
  JointGlyph glyph() const { return glyph_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  JointGlyph glyph_;
  Style style_;
  bool hovered_ = false;
};

// Draws `glyph` in `color` inside `box`.
void paintJointGlyph(QPainter& painter, JointGlyph glyph, const QRectF& box, const QColor& color);

// The row carries `key` (the group key); each segment the key `key` + "." + its value, and the
// UI snapshot reports each with its value and whether it is selected.
class JointSegmentRow : public QWidget {
  Q_OBJECT

 public:
  struct Segment {
    QString value;  // the name of the segment's value
    QString label;
    bool enabled = true;
    bool selected = false;
    bool accent = false;  // drawn in the accent colour when selected
    std::function<void()> onPressed;
  };
  JointSegmentRow(const QString& key, std::vector<Segment> segments, QWidget* parent = nullptr);

  // New states of the same segments (labels, enable, selection).
  void setSegments(std::vector<Segment> segments);
  QAbstractButton* segment(int index) const;
  int count() const { return static_cast<int>(buttons_.size()); }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void layoutSegments();
  std::vector<Segment> segments_;
  std::vector<QAbstractButton*> buttons_;
};

// A slider over a range of doubles (1000 steps per unit); reports drag start, each change and
// drag end. Setting a value from outside never reports a change, and is skipped while the
// operator drags.
class JointValueSlider : public QWidget {
  Q_OBJECT

 public:
  struct Callbacks {
    std::function<void()> onDragStart;
    std::function<void(double)> onChanged;
    std::function<void()> onDragEnd;
  };
  JointValueSlider(const QString& key, double min, double max, double value, Callbacks callbacks,
                   QWidget* parent = nullptr, int stepsPerUnit = 1000);

  void setValue(double value);
  double value() const;
  double minimum() const { return min_; }
  double maximum() const { return max_; }
  void setRange(double min, double max, int divisions = 0);
  LumaverilSlider* slider() const { return slider_; }
  // The name of what it sets ("J1", "X", ...), for assistive tools and the UI snapshot.
  void setLabel(const QString& label);

 private:
  double fromSteps(int steps) const;
  int toSteps(double value) const;
  LumaverilSlider* slider_;
  double min_;
  double max_;
  double stepsPerUnit_;
  Callbacks callbacks_;
  bool pressed_ = false;
};

}  // namespace core
