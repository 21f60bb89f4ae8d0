/*
 * Shows the user's admin state in two widgets, each of which redraws itself completely in
 * refresh() from the current values of the observed properties. The observers ignore the values
 * they are passed and serve only as a signal to read again. What to say is decided by core
 * functions and by model_; the widgets turn the answers into text, colour and visibility. A click
 * travels through model_ to the link, and its effect comes back as a new jitModeStatus.
 */
#include "selfservice/app/screens/AdminPrivilegesWidgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>

#include "selfservice/app/widgets/ElidedLabel.h"
#include "selfservice/app/widgets/PlainText.h"
#include "selfservice/app/widgets/StyledTextWriter.h"

namespace wrenfield::shell {
namespace {

constexpr int kPanelMargin = 10;

QPixmap personIcon(const QColor& colour) {
  QPixmap pixmap(16, 16);
  // A new QPixmap has undefined contents, so it is cleared before painting. The head spans x 5 to
  // 11 and the body x 2 to 14, both centred on 8.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawEllipse(QRectF(5, 1, 6, 6));
  painter.drawRoundedRect(QRectF(2, 8, 12, 7), 3, 3);
  return pixmap;
}

QString blueStyle() { return QString("color: %1;").arg(colourFor(ColorRole::blue)->name()); }

}  // namespace

AdminPrivilegesPanel::AdminPrivilegesPanel(const ShellContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
  setObjectName("admin-privileges");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kPanelMargin, kPanelMargin, kPanelMargin, kPanelMargin);
  auto* row = new QHBoxLayout;
  icon_ = new QLabel(this);
  user_ = new ElidedLabel(this);
  user_->setObjectName("user-line");
  row->addWidget(icon_);
  row->addWidget(user_, 1);
  layout->addLayout(row);
  expiry_ = new QLabel(this);
  expiry_->setObjectName("admin-expiry");
  expiry_->setTextFormat(Qt::PlainText);
  expiry_->setAlignment(Qt::AlignCenter);
  expiry_->setWordWrap(true);
  // With the width fixed, word wrap makes a longer text grow downwards instead of widening the
  // panel.
  expiry_->setFixedWidth(static_cast<int>(kExpiryTextWidth));
  expiry_->setStyleSheet(blueStyle());
  layout->addWidget(expiry_, 0, Qt::AlignHCenter);
  auto& info = context_.agentInfo;
  observations_.push_back(info.generalData.observe([this](auto&, auto&) { refresh(); }));
  observations_.push_back(info.jitModeStatus.observe([this](auto&, auto&) { refresh(); }));
  // Fills the panel at once, whether or not registering an observer calls it.
  refresh();
}

void AdminPrivilegesPanel::refresh() {
  const auto& status = context_.agentInfo.jitModeStatus.wrappedValue();
  const auto mode = static_cast<std::int64_t>(status.jitMode);
  const auto line =
      userPrivilegesLine(context_.agentInfo.generalData.wrappedValue().currentUserName, mode);
  icon_->setPixmap(
      personIcon(line.isAdmin ? *colourFor(ColorRole::red) : palette().color(QPalette::Highlight)));
  user_->setFullText(line.text, line.tooltip);
  // The panel has no timer: the time left is worked out against the clock at each refresh, and
  // without a value the label is emptied and hidden.
  const auto remaining =
      remainingAdminTime(mode, status.expiryDate, std::chrono::system_clock::now());
  expiry_->setVisible(remaining.has_value());
  expiry_->setText(toQString(remaining.value_or("")));
  expiry_->setToolTip(plainToolTip(expiryDateTooltip(mode, status.expiryDate, context_.locale)));
}

RequestAdminPrivilegesControl::RequestAdminPrivilegesControl(const ShellContext& context,
                                                             QWidget* parent)
    : QWidget(parent), context_(context) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  button_ = new QPushButton(this);
  button_->setObjectName("request-admin");
  pending_ = new QLabel(this);
  pending_->setObjectName("request-admin-pending");
  pending_->setTextFormat(Qt::PlainText);
  pending_->setStyleSheet(blueStyle());
  layout->addWidget(button_);
  layout->addWidget(pending_);
  connect(button_, &QPushButton::clicked, this, [this] {
    model_.click([this] { return context_.appState.link().toggleJITMode(); });
    // Shows the state the click left in model_ without waiting for a property to change.
    refresh();
  });
  observations_.push_back(context_.agentInfo.jitModeStatus.observe([this](auto&, auto&) {
    // The model has to learn of the new status before refresh() asks it for the look.
    model_.statusPublished();
    refresh();
  }));
  // A connection change only redraws; it does not count as a status for the model.
  observations_.push_back(
      context_.appState.link().isDravikConnected.observe([this](auto&, auto&) { refresh(); }));
  refresh();
}

void RequestAdminPrivilegesControl::refresh() {
  const auto& status = context_.agentInfo.jitModeStatus.wrappedValue();
  const auto mode = static_cast<std::int64_t>(status.jitMode);
  const auto look = model_.look(mode, status.ritmNumber,
                                context_.appState.link().isDravikConnected.wrappedValue());
  // Button and label share the row, and exactly one of them is meant to show at a time.
  button_->setVisible(look.isButton);
  pending_->setVisible(!look.isButton);
  if (look.isButton) {
    button_->setText(toQString(look.title));
    button_->setEnabled(look.enabled);
    button_->setToolTip(plainToolTip(expiryDateTooltip(mode, status.expiryDate, context_.locale)));
  } else {
    pending_->setText(toQString(look.title));
  }
}

}  // namespace wrenfield::shell
