/*
 * Builds the home screen as three boxes of labelled rows and keeps their values in step with the
 * agent state. The constructor lays out the rows with a placeholder value, subscribes refresh() to
 * three observed properties and calls it once. refresh() then looks up each value label by its
 * row's text and rewrites it. The buttons don't touch the rows: they send commands through the
 * context, and the rows change when the observed state does. Button actions hold the context by
 * reference, so it must outlive them.
 */
#include "selfservice/app/screens/GeneralScreenWidget.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "selfservice/app/screens/AdminPrivilegesWidgets.h"
#include "selfservice/app/screens/QtCommandButton.h"
#include "selfservice/app/screens/ServerSettingsDialog.h"
#include "selfservice/app/widgets/SettingRows.h"
#include "selfservice/app/window/SidebarRows.h"
#include "selfservice/core/screens/clientitems/ClientItemCommands.h"
#include "selfservice/core/screens/general/GeneralScreen.h"

namespace wrenfield::shell {
namespace {

// The circle is 10 across in a 12 by 12 pixmap, which leaves one pixel on each side for the
// smoothed edge.
QPixmap filledCircle(const QColor& colour) {
  QPixmap pixmap(12, 12);
  // A new pixmap's contents are undefined, so it is cleared before anything is drawn.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawEllipse(QRectF(1, 1, 10, 10));
  return pixmap;
}

// The box belongs to the screen's widget and the form to the box, so the caller adds rows to the
// returned form but must not delete it.
QFormLayout* section(QVBoxLayout& screen, const char* title) {
  auto* box = new QGroupBox(title);
  auto* form = new QFormLayout(box);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  screen.addWidget(box);
  return form;
}

}  // namespace

QtCommandButton* makeUpdateClientItemsButton(const ShellContext& context, QWidget* parent) {
  auto* button =
      new QtCommandButton({.title = std::string(kUpdateClientItems.title),
                           .progressTitle = std::string(kUpdateClientItems.progressTitle),
                           .action =
                               [&context](Completion<StyledText> output) {
                                 // A failed call arrives here as nullopt and goes to formatResult
                                 // like any list, so the command gets its output either way.
                                 context.core.updateClientItems(
                                     [output](auto summaries) { output(formatResult(summaries)); });
                               }},
                          context.authorizedPress(), parent);
  button->setObjectName("update-client-items");
  button->setDefault(true);  // Return
  return button;
}

GeneralScreenWidget::GeneralScreenWidget(const ShellContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
  setObjectName("general-screen");
  setFixedWidth(kGeneralScreenWidth);
  auto* screen = new QVBoxLayout(this);
  const SettingRow empty{"", std::string(kEmptyValue)};
  // The label is also the key by which refresh() finds the row. It must match the text used there
  // down to the colon; otherwise the placeholder stays, with no error.
  const auto row = [&](QFormLayout* form, const char* label) {
    auto shown = empty;
    shown.label = label;
    addSettingRow(*form, shown);
  };

  auto* agent = section(*screen, "Agent Information");
  for (const auto* label : {"Version:", "Computer Name:", "Agent ID:"}) row(agent, label);

  auto* server = section(*screen, "Server Information");
  row(server, "Server URL:");
  indicator_ = new QLabel(this);
  indicator_->setObjectName("registration-indicator");
  register_ = new QtCommandButton(
      {.title = "Register",
       .progressTitle = "Registering...",
       .action =
           [&context](Completion<StyledText> output) {
             context.core.registerAgent([output](Reply reply) { output(registerOutcome(reply)); });
           }},
      context.authorizedPress(), this);
  register_->setObjectName("register");
  QPointer<GeneralScreenWidget> self(this);
  edit_ = new SecuredButton(
      "Edit...", context.appState, context.refusals,
      [self, &context] {
        // The action waits for authorization, and the screen may be gone by the time it is
        // granted; then no dialog opens.
        if (!self) return;
        auto* dialog = new ServerSettingsDialog(context, self->window());
        // open() returns at once, so the dialog frees itself on closing. Each press builds a new
        // one, filled from the settings of that moment.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->open();
      },
      this);
  edit_->setObjectName("edit-server");
  auto* actions = new QHBoxLayout;
  actions->setContentsMargins(5, 5, 5, 5);
  actions->addWidget(indicator_);
  actions->addWidget(plainLabel(kRegisteredCaption));
  actions->addStretch(1);
  actions->addWidget(register_);
  actions->addWidget(edit_);
  server->addRow(actions);

  auto* policies = section(*screen, "Policies");
  for (const auto* label : {"Applicable Policies:", "Client Items:", "Policies Last Updated:"})
    row(policies, label);
  update_ = makeUpdateClientItemsButton(context, this);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(new RequestAdminPrivilegesControl(context_, this));
  bottom->addStretch(1);
  bottom->addWidget(update_);
  policies->addRow(bottom);
  screen->addStretch(1);

  auto& info = context_.agentInfo;
  // The handlers capture this, so their handles are kept in a member that lives as long as the
  // screen. They ignore the values passed in because refresh() reads all three properties afresh.
  observations_.push_back(info.generalData.observe([this](auto&, auto&) { refresh(); }));
  observations_.push_back(info.clientItemSummaries.observe([this](auto&, auto&) { refresh(); }));
  observations_.push_back(info.agentConfiguration.observe([this](auto&, auto&) { refresh(); }));
  // Replaces the placeholders and draws the indicator for the first time, without waiting for a
  // change.
  refresh();
}

// Searches all descendants for a label whose object name is the row's label, and returns null when
// there is none.
QLabel* GeneralScreenWidget::value(const std::string& label) const {
  return findChild<QLabel*>(toQString(label));
}

void GeneralScreenWidget::refresh() {
  const auto& general = context_.agentInfo.generalData.wrappedValue();
  const auto& locale = context_.locale;
  const auto show = [this](const SettingRow& row) {
    if (auto* shown = value(row.label)) shown->setText(toQString(row.value));
  };
  show(SettingRow::text("Version:", general.version));
  show(SettingRow::text("Computer Name:", general.computerName));
  show(SettingRow::identifier("Agent ID:", general.agentId));
  show(SettingRow::text("Server URL:", general.baseUrl));
  show(SettingRow::integer("Applicable Policies:", general.applicablePolicyCount, locale));
  // This count comes from the client item summaries, not from generalData like the other rows,
  // which is why that property is observed too.
  show(SettingRow::integer("Client Items:",
                           static_cast<std::int64_t>(clientItemCount(
                               context_.agentInfo.clientItemSummaries.wrappedValue())),
                           locale));
  show(SettingRow::date("Policies Last Updated:", general.lastUpdated, locale));
  // Registration is judged from the agent configuration, not from the reply to Register, so the
  // circle turns green only once the configuration says so.
  const bool registered = isRegistered(context_.agentInfo.agentConfiguration.wrappedValue());
  indicator_->setPixmap(filledCircle(registered ? QColor(0x34, 0xc7, 0x59) : QColor(Qt::gray)));
  // Keeps the state readable as a plain property, since the pixmap shows it only by colour.
  indicator_->setProperty("registered", registered);
}

}  // namespace wrenfield::shell
