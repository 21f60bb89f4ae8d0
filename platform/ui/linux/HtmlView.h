#pragma once

#include <QByteArray>
#include <QMap>
#include <QTextBrowser>
#include <functional>

namespace platform::ui {

// Shows an application's HTML (Qt's HTML 4 and CSS 2.1 subset) and nothing more: no scripts,
// no navigation (a clicked link goes to `linkClicked`), and no resource but the ones the
// application gave by name, so a message's remote image or style sheet is never fetched.
class HtmlView : public QTextBrowser {
 public:
  explicit HtmlView(QWidget* parent = nullptr);

  // A resource the document may name, such as a style sheet it links (with type "text/css",
  // which Qt needs to load one).
  void setResource(const QString& name, QByteArray content);
  void setLinkHandler(std::function<void(const QUrl&)> handler) {
    linkClicked_ = std::move(handler);
  }
  // The laid-out document's height in pixels at the view's width.
  double contentHeight();

 protected:
  QVariant loadResource(int type, const QUrl& name) override;

 private:
  QMap<QString, QByteArray> resources_;
  std::function<void(const QUrl&)> linkClicked_;
};

}  // namespace platform::ui
