#pragma once

#include <QFormLayout>
#include <QLabel>

#include "selfservice/app/widgets/PlainText.h"
#include "selfservice/core/text/SettingRow.h"

namespace wrenfield::shell {

// Adds a labelled value row: both texts as typed, the value selectable and named after its
// label so tests and the snapshot find it.
inline QLabel* addSettingRow(QFormLayout& form, const SettingRow& row) {
  auto* value = plainLabel(row.value);
  value->setObjectName(toQString(row.label));
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  form.addRow(plainLabel(row.label), value);
  return value;
}

}  // namespace wrenfield::shell
