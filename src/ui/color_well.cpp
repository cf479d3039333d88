/*
 * Keeps the stored colour, swatch and icon in step; a picked colour is stored before colorSelected
 * announces it.
 */
#include "color_well.h"

#include <QColorDialog>

ColorWell::ColorWell(QWidget* parent) : QToolButton(parent) {
  updateSwatch(color_);
  connect(this, &QToolButton::clicked, this, &ColorWell::openColorDialog);
}

void ColorWell::setColor(const QColor& color) {
  color_ = color;
  updateSwatch(color);
}

void ColorWell::openColorDialog() { updateColor(QColorDialog::getColor(color_, this)); }

void ColorWell::updateColor(QColor color) {
  // A cancelled picker answers with an invalid colour.
  if (!color.isValid()) return;
  setColor(color);
  emit colorSelected(color_);
}

void ColorWell::updateSwatch(QColor color) {
  swatch_.fill(color);
  // The icon does not follow later changes to the pixmap, so it is rebuilt after the fill.
  icon_ = QIcon(swatch_);
  setIcon(icon_);
}
