#pragma once

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>

#include "app/windows/MessagePanel.h"

class QWidget;
class QUrl;

namespace trelvan {

class QELMessageWindowController;

// A message window drawn with Qt Widgets: the message in an HTML view that never navigates, the
// justification field, and the buttons. The controller calls it on the main executor; it draws
// on the Qt thread, and the user's actions go back to the controller on the main executor.
class QtMessagePanel : public MessagePanel {
 public:
  // Filled in once the controller that owns the panel exists.
  using ControllerSlot = std::shared_ptr<std::weak_ptr<QELMessageWindowController>>;
  using LinkOpener = std::function<void(const QUrl&)>;
  // The object name of every message window, by which a test finds those the program opened.
  static constexpr const char* kWindowName = "message-window";

  // `openLink` defaults to the user's browser, through platform::ui::openLink.
  QtMessagePanel(asio::any_io_executor main, ControllerSlot controller, LinkOpener openLink = {});
  ~QtMessagePanel() override;

  void update(const MessageWindowState& state) override;
  void showHtml(const std::string& html) override;
  void fadeIn() override;
  void fadeOut(std::function<void()> faded) override;
  void bringToFront() override;
  void showAlert(const PanelAlert& alert, std::function<void()> dismissed) override;
  void showCertificates(const std::vector<zv::Certificate>& chain,
                        std::function<void()> ended) override;
  void close() override;

  // The window, on the Qt thread (tests look at it); nothing before the first call reached it.
  QWidget* window() const;
  // The alert or certificate sheet shown last, while it is up.
  QWidget* sheet() const;

  struct Window;

 private:
  std::shared_ptr<Window> window_;
};

}  // namespace trelvan
