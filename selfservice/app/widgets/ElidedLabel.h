#pragma once

#include <QLabel>
#include <string>

namespace wrenfield::shell {

// One line of plain text cut at its end with an ellipsis when it does not fit; the tooltip
// shows the given text in full.
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  void setFullText(const std::string& text, const std::string& tooltip);
  const QString& fullText() const { return full_; }
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elide();
  QString full_;
};

}  // namespace wrenfield::shell
