#pragma once

#include <QLabel>
#include <QString>
#include <string>
#include <string_view>

namespace wrenfield::shell {

inline QString toQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A label that shows its text as typed. Qt would guess rich text from a leading tag, so a
// server-sent name such as "<img src=x>" would be drawn as an image; plain text never is.
inline QLabel* plainLabel(std::string_view text, QWidget* parent = nullptr) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(toQString(text));
  return label;
}

// A tooltip that shows the text as typed. Tooltips have no plain-text switch: the text is
// escaped inside an explicit rich-text document, whitespace kept. Empty text: no tooltip.
inline QString plainToolTip(std::string_view text) {
  if (text.empty()) return {};
  return "<qt><span style=\"white-space:pre-wrap\">" + toQString(text).toHtmlEscaped() +
         "</span></qt>";
}

}  // namespace wrenfield::shell
