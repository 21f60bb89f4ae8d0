/*
 * Draws one message window with Qt Widgets and carries work between the controller's main executor
 * and the Qt thread. Each drawing call on the panel becomes a step for runOnQtThread that shares
 * ownership of the window's state, so that state outlives the panel until the step has run. The
 * widgets are built by the first step that needs them, then filled from the controller's state.
 * What the user does is posted back to the main executor as a call on the controller, which
 * decides what happens next. Once the panel is destroyed, a flag stops that way back while the
 * window is still closing.
 */
#include "app/windows/qt/QtMessagePanel.h"

#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>
#include <asio/post.hpp>
#include <atomic>
#include <cmath>
#include <concepts>

#include "app/windows/MessageTemplate.h"
#include "app/windows/QELMessageWindowController.h"
#include "app/windows/qt/WebviewStyle.h"
#include "platform/log/Logger.h"
#include "platform/ui/linux/DesktopServices.h"
#include "platform/ui/linux/HtmlView.h"
#include "platform/ui/linux/QtMainThread.h"

namespace trelvan {
namespace {

constexpr int kFadeMilliseconds = 150;
constexpr int kWidth = 480;
// Limit for the message view's height, in pixels, before its frame and margin are added; a longer
// message scrolls inside the view.
constexpr int kMostMessageHeight = 420;

QString text(const std::string& value) { return QString::fromStdString(value); }

// The window itself; a close by the user is a denial, never a bare close.
class MessageWindow : public QWidget {
 public:
  std::function<void()> onCloseRequest;
  std::function<void()> onDeactivated;
  // Set by closeForGood just before it closes the window; until then a close is only a request to
  // the controller.
  bool closingForGood = false;

 protected:
  // Ignoring the event keeps the window on screen: the controller hears of the request and closes
  // the panel itself when it is done.
  void closeEvent(QCloseEvent* event) override {
    if (closingForGood) return QWidget::closeEvent(event);
    event->ignore();
    if (onCloseRequest) onCloseRequest();
  }
  // Qt sends ActivationChange both when the window gains and when it loses activation, so the
  // isActiveWindow check lets only the loss through.
  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::ActivationChange && !isActiveWindow() && onDeactivated)
      onDeactivated();
    QWidget::changeEvent(event);
  }
};

}  // namespace

// The widgets' callbacks hold it weakly: the window is deleted later than the panel goes, and
// its last events (a deactivation, a fade's end) must find nothing rather than freed memory.
struct QtMessagePanel::Window : std::enable_shared_from_this<Window> {
  asio::any_io_executor main;
  // Shared with whoever creates the controller, because the panel exists first; a step that runs
  // while the slot is empty does nothing.
  ControllerSlot controller;
  LinkOpener openLink;
  // Becomes null when Qt deletes the window. The plain pointers below are its children, so they
  // are valid only while this one is set.
  QPointer<MessageWindow> widget;
  platform::ui::HtmlView* html = nullptr;
  QLabel* reasonLabel = nullptr;
  QLineEdit* justification = nullptr;
  QLabel* failure = nullptr;
  QPushButton* cancel = nullptr;
  QPushButton* secondary = nullptr;
  QPushButton* primary = nullptr;
  QPointer<QWidget> sheet;
  // Empty until the first apply, so that the first state sets the window flag whichever value it
  // has.
  std::optional<bool> floating;
  // The fade-out under way, if any. Showing the panel again ends it at once: it still reports
  // its end, but can no longer dim or hide the panel shown after it.
  QPointer<QPropertyAnimation> fadingOut;
  // Set on the main executor when the panel goes: the window's last events (its close, a fade
  // that ends) must not reach a main executor that may be gone by then.
  std::atomic<bool> detached = false;

  // Runs the step with the controller on the main executor, while it lives.
  void toController(std::function<void(QELMessageWindowController&)> step) {
    if (detached) return;
    // The step captures the slot, not the controller: the controller is looked up when the step
    // runs, so one that ended in between is skipped and not kept alive.
    asio::post(main, [controller = controller, step = std::move(step)] {
      if (auto owner = controller->lock()) step(*owner);
    });
  }
  // Empty work is dropped here, which lets fadeIn pass no completion.
  void toMain(std::function<void()> work) {
    if (work && !detached) asio::post(main, std::move(work));
  }
  // A callback for a widget: the step runs with this window while the window lives. It takes
  // only the arguments the step takes, so that Qt passes a signal's arguments as far as it does.
  template <typename Step>
  auto whileAlive(Step step) {
    // The constraint is what Qt tests when it counts the arguments to pass. QPushButton::clicked
    // carries a bool: a step taking only the Window rejects a call with it, so Qt calls with none,
    // while textEdited's step accepts its QString and gets it.
    return [ weak = weak_from_this(), step = std::move(step) ](
        auto&&... args) requires std::invocable<Step&, Window&, decltype(args)...> {
      if (auto self = weak.lock()) step(*self, std::forward<decltype(args)>(args)...);
    };
  }

  // Makes the window hidden on first use and returns the same one afterwards. It must run on the
  // Qt thread, and only once a shared_ptr owns this object, since the callbacks are made from
  // weak_from_this.
  MessageWindow& build() {
    if (widget) return *widget;
    widget = new MessageWindow();
    widget->setObjectName(kWindowName);
    // Closing must not delete the window; closeForGood schedules that itself.
    widget->setAttribute(Qt::WA_DeleteOnClose, false);
    widget->setFixedWidth(kWidth);
    auto* layout = new QVBoxLayout(widget);
    html = new platform::ui::HtmlView(widget);
    // Registered while building, before a document is set, so that a message's link to this name
    // finds its style.
    html->setResource("webview.css", kWebviewStyleSheet);
    html->setFrameShape(QFrame::NoFrame);
    html->setLinkHandler(whileAlive([](Window& self, const QUrl& url) {
      if (MessageTemplate::decideNavigation(MessageTemplate::Navigation::linkActivated) ==
          MessageTemplate::NavigationDecision::openOutsideThenCancel)
        self.openLink ? self.openLink(url) : platform::ui::openLink(url);
    }));
    reasonLabel = new QLabel(widget);
    justification = new QLineEdit(widget);
    failure = new QLabel(widget);
    failure->setStyleSheet("color: #c00000;");
    failure->setWordWrap(true);
    cancel = new QPushButton("Cancel", widget);
    secondary = new QPushButton(widget);
    primary = new QPushButton(widget);
    primary->setDefault(true);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(secondary);
    buttons->addWidget(primary);
    layout->addWidget(html);
    layout->addWidget(reasonLabel);
    layout->addWidget(justification);
    layout->addWidget(failure);
    layout->addLayout(buttons);
    QObject::connect(primary, &QPushButton::clicked, whileAlive([](Window& self) {
                       self.toController([](auto& c) { c.primaryButtonPressed(); });
                     }));
    QObject::connect(secondary, &QPushButton::clicked, whileAlive([](Window& self) {
                       self.toController([](auto& c) { c.secondaryButtonPressed(); });
                     }));
    QObject::connect(cancel, &QPushButton::clicked, whileAlive([](Window& self) {
                       self.toController([](auto& c) { c.closeWindowWithDeny(); });
                     }));
    // textEdited reports only the user's typing, not setText. The text is converted to a
    // std::string before it crosses to the main executor.
    QObject::connect(
        justification, &QLineEdit::textEdited, whileAlive([](Window& self, const QString& typed) {
          self.toController(
              [typed = typed.toStdString()](auto& c) { c.controlTextDidChange(typed); });
        }));
    widget->onCloseRequest = whileAlive(
        [](Window& self) { self.toController([](auto& c) { c.closeWindowWithDeny(); }); });
    widget->onDeactivated = whileAlive(
        [](Window& self) { self.toController([](auto& c) { c.windowDidResignKey(); }); });
    return *widget;
  }

  // Brings every widget in line with one complete state, so applying the same state twice changes
  // nothing the user sees.
  void apply(const MessageWindowState& state) {
    auto& window = build();
    window.setWindowTitle(text(state.title));
    primary->setText(text(state.continueButtonTitle));
    primary->setEnabled(state.isContinueEnabled);
    secondary->setText(text(state.secondaryButtonTitle));
    secondary->setVisible(!state.hideSecondaryButton);
    cancel->setVisible(!state.hideCancelButton);
    reasonLabel->setText(text(state.reasonLabelText));
    reasonLabel->setVisible(!state.justificationHidden && !state.reasonLabelText.empty());
    justification->setVisible(!state.justificationHidden);
    justification->setEnabled(state.justificationEnabled);
    // Typed text comes back in the controller's state. Setting it again would move the cursor to
    // the end and clear the undo history, so only a differing text is written.
    if (justification->text() != text(state.justificationText)) {
      const QSignalBlocker quiet(justification);
      justification->setText(text(state.justificationText));
    }
    failure->setText(text(state.failureMessage.value_or("")));
    failure->setVisible(state.failureMessage.has_value());
    if (floating != state.floating) {
      floating = state.floating;
      // Changing a window flag hides a visible window, so its visibility is read first and
      // restored after. A hidden window stays hidden.
      const bool shown = window.isVisible();
      window.setWindowFlag(Qt::WindowStaysOnTopHint, state.floating);
      if (shown) window.show();
    }
    // Without a height the view keeps its size. With a frame width of 0, a height of 100.2 gives
    // 101 + 2 = 103 pixels, and one of 900 is cut to 420 + 2 = 422.
    if (state.contentHeight)
      html->setFixedHeight(
          static_cast<int>(std::ceil(std::min<double>(*state.contentHeight, kMostMessageHeight))) +
          2 * html->frameWidth() + 2);
  }

  void showHtml(const std::string& document) {
    build();
    html->setHtml(text(document));
    const auto height = html->contentHeight();
    // The measured height is only reported to the controller; the view is resized when a state
    // with a contentHeight is applied.
    toController(
        [height](auto& c) { c.didReceiveScriptMessage("scrollHeight", std::to_string(height)); });
  }

  void endFadeOut() {
    if (!fadingOut) return;
    // Cleared before the animation is ended, because its finished handler runs inside
    // setCurrentTime and hides the window only if fadingOut still names that animation.
    const QPointer<QPropertyAnimation> ending = std::exchange(fadingOut, nullptr);
    // Jumping to the end also sets the opacity to 0.0, so a caller that shows the window must set
    // the opacity afterwards.
    ending->setCurrentTime(ending->totalDuration());
  }

  void fade(bool in, std::function<void()> done) {
    auto& window = build();
    endFadeOut();
    if (in) {
      platform::Logger("com.velmora.qel", "messagewindow")
          .info("Message window shown: {}", window.windowTitle().toStdString());
      // Transparent before it is shown, so that the window does not flash at full opacity before
      // the fade starts.
      window.setWindowOpacity(0.0);
      window.show();
      window.raise();
      window.activateWindow();
    }
    auto* animation = new QPropertyAnimation(&window, "windowOpacity", &window);
    animation->setDuration(kFadeMilliseconds);
    // A fade-out starts from the present opacity, so a window only half faded in does not jump to
    // full first.
    animation->setStartValue(in ? 0.0 : window.windowOpacity());
    animation->setEndValue(in ? 1.0 : 0.0);
    QObject::connect(animation, &QPropertyAnimation::finished,
                     whileAlive([in, animation, done = std::move(done)](Window& self) {
                       // Not when it was ended because the panel is shown again.
                       if (!in && self.widget && self.fadingOut == animation) {
                         self.fadingOut = nullptr;
                         self.widget->hide();
                       }
                       // Reported for a fade-out cut short too, so whoever waits for the end is
                       // not left waiting.
                       self.toMain(done);
                     }));
    // Recorded before the start, so that the finished handler can recognise its own animation.
    if (!in) fadingOut = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
  }

  void showAlert(const PanelAlert& alert, std::function<void()> dismissed) {
    auto& window = build();
    // A sheet belongs to the window; another alert has no parent and so is not deleted along with
    // it.
    auto* box = new QMessageBox(alert.sheet ? &window : nullptr);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(alert.style == PanelAlert::Style::critical ? QMessageBox::Critical
                                                            : QMessageBox::Warning);
    box->setText(text(alert.message));
    box->setInformativeText(text(alert.informativeText));
    platform::ui::openLabelLinksThroughOpener(*box);
    for (const auto& button : alert.buttons) box->addButton(text(button), QMessageBox::AcceptRole);
    if (alert.buttons.empty()) box->addButton(QMessageBox::Ok);
    box->setWindowModality(alert.sheet ? Qt::WindowModal : Qt::ApplicationModal);
    // finished comes however the box is closed, and the callback is not told which button was
    // pressed.
    QObject::connect(
        box, &QDialog::finished,
        whileAlive([dismissed = std::move(dismissed)](Window& self) { self.toMain(dismissed); }));
    sheet = box;
    // Unlike exec, open returns at once, so the Qt thread goes on serving other steps while the
    // alert is up.
    box->open();
  }

  void showCertificates(const std::vector<zv::Certificate>& chain, std::function<void()> ended) {
    auto& window = build();
    auto* dialog = new QDialog(&window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle("Publisher Info");
    dialog->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(dialog);
    auto* list = new QListWidget(dialog);
    // Rows keep the chain's order. A certificate without a common name is listed by its SHA-1
    // fingerprint; a missing issuer or serial number leaves the text after its label empty.
    for (const auto& certificate : chain)
      list->addItem(text(certificate.commonName().value_or(certificate.sha1Fingerprint())) +
                    "\nIssued by: " + text(certificate.issuerName().value_or("")) +
                    "\nSerial number: " + text(certificate.serialNumber().value_or("")));
    layout->addWidget(list);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    layout->addWidget(buttons);
    QObject::connect(dialog, &QDialog::finished,
                     whileAlive([ended = std::move(ended)](Window& self) { self.toMain(ended); }));
    sheet = dialog;
    dialog->open();
  }

  // Reached from both close and the destructor. It builds nothing when no window was made, and a
  // repeated call before the deletion has no further effect.
  void closeForGood() {
    if (!widget) return;
    // Must come before close, or closeEvent would refuse and ask the controller to deny instead.
    widget->closingForGood = true;
    widget->close();
    widget->deleteLater();
  }
};

QtMessagePanel::QtMessagePanel(asio::any_io_executor main, ControllerSlot controller,
                               LinkOpener openLink)
    : window_(std::make_shared<Window>()) {
  window_->main = std::move(main);
  window_->controller = std::move(controller);
  window_->openLink = std::move(openLink);
}

QtMessagePanel::~QtMessagePanel() {
  // Set at once on the destroying thread, not in the queued step, so that window events handled
  // before that step already post nothing.
  window_->detached = true;
  platform::ui::runOnQtThread([window = window_] { window->closeForGood(); });
}

void QtMessagePanel::update(const MessageWindowState& state) {
  // The state is captured by copy, so the caller's may change or go before the step runs.
  platform::ui::runOnQtThread([window = window_, state] { window->apply(state); });
}

void QtMessagePanel::showHtml(const std::string& html) {
  platform::ui::runOnQtThread([window = window_, html] { window->showHtml(html); });
}

void QtMessagePanel::fadeIn() {
  platform::ui::runOnQtThread([window = window_] { window->fade(true, {}); });
}

void QtMessagePanel::fadeOut(std::function<void()> faded) {
  platform::ui::runOnQtThread(
      [window = window_, faded = std::move(faded)] { window->fade(false, faded); });
}

// A panel that faded out is hidden, not closed: it is shown again, as ordering it front does.
void QtMessagePanel::bringToFront() {
  platform::ui::runOnQtThread([window = window_] {
    auto& widget = window->build();
    // Has to precede setting the opacity: ending a fade-out leaves it at 0.0, and the other order
    // would show an invisible window.
    window->endFadeOut();
    widget.setWindowOpacity(1.0);
    widget.show();
    widget.raise();
    widget.activateWindow();
  });
}

void QtMessagePanel::showAlert(const PanelAlert& alert, std::function<void()> dismissed) {
  platform::ui::runOnQtThread([window = window_, alert, dismissed = std::move(dismissed)] {
    window->showAlert(alert, dismissed);
  });
}

void QtMessagePanel::showCertificates(const std::vector<zv::Certificate>& chain,
                                      std::function<void()> ended) {
  platform::ui::runOnQtThread([window = window_, chain, ended = std::move(ended)] {
    window->showCertificates(chain, ended);
  });
}

void QtMessagePanel::close() {
  platform::ui::runOnQtThread([window = window_] { window->closeForGood(); });
}

// Null again once Qt has deleted the closed window.
QWidget* QtMessagePanel::window() const { return window_->widget.data(); }

// Alerts and certificate dialogs delete themselves on closing, which clears this pointer.
QWidget* QtMessagePanel::sheet() const { return window_->sheet.data(); }

}  // namespace trelvan
