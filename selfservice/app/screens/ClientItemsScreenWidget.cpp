/*
 * Shows the client items of one type and keeps the table in step with the agent's data, the search
 * text and the sort order. All these sources lead to refresh(), which has the core compute the
 * rows, replaces the model's rows only if they differ, and then updates the sort indicator and the
 * date. Replacing rows resets the view and drops the widgets set on its cells, so
 * placeRunButtons() has to follow each setRows(). The model does no filtering or sorting of its
 * own.
 */
#include "selfservice/app/screens/ClientItemsScreenWidget.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <QVBoxLayout>

#include "selfservice/app/screens/GeneralScreenWidget.h"
#include "selfservice/app/screens/QtCommandButton.h"
#include "selfservice/app/widgets/SettingRows.h"
#include "selfservice/core/screens/clientitems/ClientItemCommands.h"
#include "selfservice/core/text/SettingRow.h"

namespace wrenfield::shell {
namespace {

// The position in this array is the column number in the view, for texts, widths, header clicks
// and the sort indicator alike. The name has to stay first, because the run buttons are placed in
// column 0.
constexpr ClientItemColumn kColumns[] = {ClientItemColumn::name, ClientItemColumn::lastUpdated,
                                         ClientItemColumn::itemId};
constexpr int kRunButtonPadding = 5;

std::string cellText(const ClientItemRow& row, ClientItemColumn column) {
  switch (column) {
    case ClientItemColumn::name:
      return row.summary.name();
    case ClientItemColumn::lastUpdated:
      return row.lastUpdated;
    case ClientItemColumn::itemId:
      return row.itemId;
  }
  // Reached only by a value outside the listed enumerators.
  return {};
}

// What tells two row lists apart for the table; an equal list keeps the table (and a run in
// progress) as it is.
bool sameRows(const std::vector<ClientItemRow>& a, const std::vector<ClientItemRow>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.itemId == y.itemId && x.summary.name() == y.summary.name() &&
           x.lastUpdated == y.lastUpdated;
  });
}

}  // namespace

void ClientItemsTableModel::setRows(std::vector<ClientItemRow> rows) {
  // The begin and end calls must enclose the assignment, so that the view discards its old indexes
  // and reads the new row count.
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

int ClientItemsTableModel::rowCount(const QModelIndex& parent) const {
  // A valid parent is a cell, and cells of a flat table have no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ClientItemsTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(std::size(kColumns));
}

QVariant ClientItemsTableModel::data(const QModelIndex& index, int role) const {
  // The bounds are checked before rows_ and kColumns are indexed, since neither access checks them
  // itself.
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
  const auto text =
      cellText(rows_[static_cast<std::size_t>(index.row())], kColumns[index.column()]);
  if (role == Qt::DisplayRole) return toQString(text);
  if (role == Qt::ToolTipRole) return plainToolTip(text);
  return {};
}

QVariant ClientItemsTableModel::headerData(int section, Qt::Orientation orientation,
                                           int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
      section >= columnCount())
    return {};
  return toQString(columnDescription(kColumns[section]).header);
}

ClientItemsScreenWidget::ClientItemsScreenWidget(const ShellContext& context,
                                                 zv::ClientItemType type, QWidget* parent)
    : QWidget(parent), context_(context), type_(std::move(type)), model_(this) {
  setObjectName("client-items-screen");
  auto* layout = new QVBoxLayout(this);
  search_ = new QLineEdit(this);
  search_->setObjectName("client-items-search");
  search_->setPlaceholderText("Search");
  search_->setClearButtonEnabled(true);
  layout->addWidget(search_);
  table_ = new QTableView(this);
  table_->setModel(&model_);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  // The cells are for reading only; a double click must not open an editor.
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->verticalHeader()->hide();
  table_->setMinimumWidth(static_cast<int>(kTableMinimumWidth));
  auto* header = table_->horizontalHeader();
  header->setSectionsClickable(true);
  header->setStretchLastSection(true);
  for (int column = 0; column < static_cast<int>(std::size(kColumns)); ++column)
    table_->setColumnWidth(column,
                           static_cast<int>(columnDescription(kColumns[column]).minimumWidth));
  // A header has a single minimum for all its sections, so the date column's minimum also limits
  // how far the others can be narrowed.
  header->setMinimumSectionSize(
      static_cast<int>(columnDescription(ClientItemColumn::lastUpdated).minimumWidth));
  layout->addWidget(table_, 1);

  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(10, 0, 10, 0);
  auto* form = new QFormLayout;
  lastUpdated_ = addSettingRow(*form, {std::string(kLastUpdatedLabel), std::string(kEmptyValue)});
  footer->addLayout(form);
  footer->addStretch(1);
  footer->addWidget(makeUpdateClientItemsButton(context, this));
  layout->addLayout(footer);

  // The view's own sorting is not switched on. A click only changes sortOrder_, and the rows come
  // back from the core in the new order.
  connect(header, &QHeaderView::sectionClicked, this, [this](int section) {
    sortOrder_ = sortOrderAfterClick(sortOrder_, kColumns[section]);
    refresh();
  });
  connect(search_, &QLineEdit::textChanged, this, [this] { refresh(); });
  auto& info = context_.agentInfo;
  observations_.push_back(info.clientItemSummaries.observe([this](auto&, auto&) { refresh(); }));
  observations_.push_back(info.generalData.observe([this](auto&, auto&) { refresh(); }));
  refresh();
}

void ClientItemsScreenWidget::refresh() {
  const auto& summaries = context_.agentInfo.clientItemSummaries.wrappedValue();
  const auto found = summaries.find(type_);
  // Static, so that the conditional below can yield a reference to a lasting empty list, without
  // copying, when the agent has no entry for this type.
  static const std::vector<zv::ClientItemSummary> none;
  auto rows = clientItemRows(found == summaries.end() ? none : found->second,
                             search_->text().toStdString(), sortOrder_, context_.locale);
  // A search letter that filters nothing out gives equal rows, so the selection and the run
  // buttons survive. The steps below run in either case, because the order or the date may have
  // changed while the rows did not.
  if (!sameRows(rows, model_.rows())) {
    model_.setRows(std::move(rows));
    placeRunButtons();
  }
  auto* header = table_->horizontalHeader();
  header->setSortIndicatorShown(!sortOrder_.empty());
  if (!sortOrder_.empty()) {
    // The indicator can show one column, so it takes the front entry of the order. If that is
    // lastUpdated, front is one past the beginning and section 1 is marked.
    const auto front =
        std::find(std::begin(kColumns), std::end(kColumns), sortOrder_.front().column);
    header->setSortIndicator(
        static_cast<int>(front - std::begin(kColumns)),
        sortOrder_.front().ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
  }
  lastUpdated_->setText(toQString(
      SettingRow::date(std::string(kLastUpdatedLabel),
                       context_.agentInfo.generalData.wrappedValue().lastUpdated, context_.locale)
          .value));
}

void ClientItemsScreenWidget::placeRunButtons() {
  if (!hasRunButton(type_)) return;
  for (int row = 0; row < model_.rowCount(); ++row) {
    const auto& item = model_.rows()[static_cast<std::size_t>(row)].summary;
    auto* cell = new QWidget;
    auto* layout = new QHBoxLayout(cell);
    layout->setContentsMargins(kRunButtonPadding, 0, kRunButtonPadding, 0);
    // Name and id are copied because the closures below can outlive this row, which a later
    // setRows() replaces.
    const auto name = item.name();
    const auto id = item.itemId();
    auto* run =
        new QtCommandButton({.title = std::string(kRunSchedule.title),
                             .progressTitle = std::string(kRunSchedule.progressTitle),
                             .action =
                                 [this, name, id](Completion<StyledText> output) {
                                   // The reply handler captures no widget, only copies and output,
                                   // so an answer arriving after the screen has gone does not
                                   // reach into it.
                                   context_.core.runSchedule(id, [name, id, output](Reply reply) {
                                     output(runScheduleOutcome(name, id, reply));
                                   });
                                 }},
                            context_.authorizedPress(), cell);
    run->setObjectName("run");
    layout->addWidget(run);
    auto* label = plainLabel(name, cell);
    label->setToolTip(plainToolTip(name));
    layout->addWidget(label, 1);
    // The model still paints the name in this cell; the opaque background keeps that text from
    // showing through beneath the button and label.
    cell->setAutoFillBackground(true);
    // The view takes ownership of the cell, which was created without a parent.
    table_->setIndexWidget(model_.index(row, 0), cell);
  }
  table_->resizeRowsToContents();
}

QtCommandButton* ClientItemsScreenWidget::runButton(int row) const {
  // Null for a row without a cell widget, such as on screens whose type has no run button.
  // Otherwise the button is found by the object name given in placeRunButtons().
  auto* cell = table_->indexWidget(model_.index(row, 0));
  return cell ? cell->findChild<QtCommandButton*>("run") : nullptr;
}

}  // namespace wrenfield::shell
