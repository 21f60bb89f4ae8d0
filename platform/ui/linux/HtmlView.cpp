/*
 * Renders HTML from named in-memory resources, which must be set before the HTML that links them,
 * as Qt loads style sheets while parsing.
 */
#include "platform/ui/linux/HtmlView.h"

#include <QAbstractTextDocumentLayout>

namespace platform::ui {

HtmlView::HtmlView(QWidget* parent) : QTextBrowser(parent) {
  // Qt would otherwise navigate to the clicked link itself; anchorClicked is emitted either way.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setReadOnly(true);
  connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
    if (linkClicked_) linkClicked_(url);
  });
}

void HtmlView::setResource(const QString& name, QByteArray content) {
  resources_.insert(name, std::move(content));
}

double HtmlView::contentHeight() {
  // The height depends on where lines wrap, so the width is set first.
  document()->setTextWidth(viewport()->width());
  return document()->documentLayout()->documentSize().height();
}

QVariant HtmlView::loadResource(int, const QUrl& name) {
  // Only the application's own resources, by their bare names.
  if (!name.isRelative() || name.hasQuery()) return {};
  const auto found = resources_.constFind(name.path());
  if (found == resources_.constEnd()) return {};
  return QString::fromUtf8(*found);
}

}  // namespace platform::ui
