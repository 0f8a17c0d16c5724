#pragma once

// A one-pixel vertical line in the border colour, between the brand and what follows it in the
// shell's bars.

#include <QWidget>

class ShellHairline : public QWidget {
 public:
  ShellHairline(int height, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};
