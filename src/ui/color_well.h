#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QToolButton>

// A tool button showing a colour swatch; clicking it opens the colour picker.
class ColorWell : public QToolButton {
  Q_OBJECT
public:
  explicit ColorWell(QWidget* parent = nullptr);

  // Stores the colour and repaints the swatch without announcing it.
  void setColor(const QColor& color);
  QColor color() const { return color_; }

signals:
  void colorSelected(QColor color);

public slots:
  void openColorDialog();
  void updateColor(QColor color);
  void updateSwatch(QColor color);

private:
  QColor color_;
  QIcon icon_;
  QPixmap swatch_{16, 16};
};
