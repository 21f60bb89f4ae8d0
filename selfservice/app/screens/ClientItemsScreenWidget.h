#pragma once

#include <QAbstractTableModel>
#include <QWidget>
#include <vector>

#include "base/config/util/ObservableProperty.h"
#include "selfservice/app/screens/ShellContext.h"
#include "selfservice/core/screens/clientitems/ClientItemTable.h"

class QLabel;
class QLineEdit;
class QTableView;

namespace wrenfield::shell {

class QtCommandButton;

// The rows the core filtered and sorted, as a table: names, dates and ids exactly as given,
// each also as its tooltip.
class ClientItemsTableModel : public QAbstractTableModel {
 public:
  using QAbstractTableModel::QAbstractTableModel;

  void setRows(std::vector<ClientItemRow> rows);
  const std::vector<ClientItemRow>& rows() const { return rows_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::vector<ClientItemRow> rows_;
};

// The client items of one kind: a table with a search field (header clicks and the search feed
// the core, which filters and sorts), a "Run" button before each name of the scheduled jobs,
// and the last update with the update button beneath.
class ClientItemsScreenWidget : public QWidget {
 public:
  ClientItemsScreenWidget(const ShellContext& context, zv::ClientItemType type,
                          QWidget* parent = nullptr);

  QTableView* table() const { return table_; }
  QLineEdit* search() const { return search_; }
  const ClientItemsTableModel& model() const { return model_; }
  const SortOrder& sortOrder() const { return sortOrder_; }
  // The run button of a row, on the scheduled jobs' screen.
  QtCommandButton* runButton(int row) const;

 private:
  void refresh();
  void placeRunButtons();

  const ShellContext& context_;
  zv::ClientItemType type_;
  ClientItemsTableModel model_;
  SortOrder sortOrder_;
  QTableView* table_;
  QLineEdit* search_;
  QLabel* lastUpdated_;
  std::vector<zv::PropertyObservation> observations_;
};

}  // namespace wrenfield::shell
