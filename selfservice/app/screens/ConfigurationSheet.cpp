/*
 * Builds a dialog around a two-column table and refills that table whenever the observed agent
 * configuration changes. The constructor lays out the widgets, registers the observer and calls
 * refresh() once, so the sheet has its state before it is opened. Each refresh rewrites all the
 * rows from the current value; nothing is carried over from the previous one.
 */
#include "selfservice/app/screens/ConfigurationSheet.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "selfservice/app/widgets/PlainText.h"
#include "selfservice/core/screens/configuration/ConfigurationRows.h"
#include "selfservice/core/screens/controlpanel/DiagnosticLogsToggle.h"

namespace wrenfield::shell {

ConfigurationSheet::ConfigurationSheet(const ShellContext& context, QWidget* window)
    : QDialog(window), context_(context) {
  setObjectName("configuration-sheet");
  // Blocks input to the parent window while the sheet is open, but not to unrelated windows.
  setWindowModality(Qt::WindowModal);
  setWindowTitle(toQString(control_panel_texts::kAgentConfiguration));
  setMinimumSize(static_cast<int>(kConfigurationViewWidth),
                 static_cast<int>(control_panel_texts::kConfigurationSheetMinHeight));
  auto* layout = new QVBoxLayout(this);
  auto* headline = plainLabel(control_panel_texts::kAgentConfiguration, this);
  auto font = headline->font();
  font.setBold(true);
  headline->setFont(font);
  headline->setContentsMargins(10, 10, 0, 0);
  layout->addWidget(headline);
  table_ = new QTableWidget(0, 2, this);
  table_->setHorizontalHeaderLabels({"Title", "Value"});
  table_->verticalHeader()->hide();
  // Table items are editable by default, so editing is switched off for the whole table.
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setWordWrap(true);
  table_->horizontalHeader()->setMinimumSectionSize(static_cast<int>(kConfigurationColumnWidth));
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->setMinimumSize(static_cast<int>(kConfigurationViewWidth),
                         static_cast<int>(kConfigurationViewHeight));
  layout->addWidget(table_, 1);
  busy_ = new QProgressBar(this);
  busy_->setObjectName("configuration-busy");
  // Equal minimum and maximum of 0 make Qt show a moving busy indicator instead of a percentage.
  busy_->setRange(0, 0);
  busy_->setTextVisible(false);
  layout->addWidget(busy_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* done = new QPushButton(toQString(control_panel_texts::kDone), this);
  done->setDefault(true);
  buttons->addWidget(done);
  buttons->setContentsMargins(0, 0, 10, 10);
  layout->addLayout(buttons);
  connect(done, &QPushButton::clicked, this, &QDialog::accept);
  observations_.push_back(
      context_.agentInfo.agentConfiguration.observe([this](auto&, auto&) { refresh(); }));
  refresh();
}

void ConfigurationSheet::refresh() {
  const auto& configuration = context_.agentInfo.agentConfiguration.wrappedValue();
  busy_->setVisible(!configuration.has_value());
  const auto rows = configurationRows(configuration, context_.locale);
  // The count has to be set before the items, as setItem() needs an existing row. Going from 12
  // rows to 9 also deletes the items of the last three.
  table_->setRowCount(static_cast<int>(rows.size()));
  for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
    const auto& value = rows[static_cast<std::size_t>(row)];
    // Table items are plain text; a title is the row's identity.
    table_->setItem(row, 0, new QTableWidgetItem(toQString(value.title)));
    // The table owns its items and deletes the one it replaces, so repeated refreshes do not pile
    // up.
    table_->setItem(row, 1, new QTableWidgetItem(toQString(value.value)));
  }
  table_->setColumnWidth(0, static_cast<int>(kConfigurationColumnWidth));
  // Comes after the column width, because the wrapping, and with it the row height, depends on
  // that width.
  table_->resizeRowsToContents();
}

}  // namespace wrenfield::shell
