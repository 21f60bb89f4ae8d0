/*
 * Keeps the full text apart from the shown text and cuts it anew whenever the text or size
 * changes.
 */
#include "selfservice/app/widgets/ElidedLabel.h"

#include <QFontMetrics>

#include "selfservice/app/widgets/PlainText.h"

namespace wrenfield::shell {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
}

void ElidedLabel::setFullText(const std::string& text, const std::string& tooltip) {
  full_ = toQString(text);
  setToolTip(plainToolTip(tooltip));
  elide();
}

QSize ElidedLabel::minimumSizeHint() const {
  // QLabel would ask for the whole text's width, and the layout could then never shrink the label
  // enough to cut it.
  return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 2,
          QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  elide();
}

void ElidedLabel::elide() {
  setText(fontMetrics().elidedText(full_, Qt::ElideRight, qMax(0, contentsRect().width())));
}

}  // namespace wrenfield::shell
