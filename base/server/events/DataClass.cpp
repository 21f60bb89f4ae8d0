/*
 * Holds the constant GUIDs of three data classes as function-local statics, each parsed on its
 * first call and handed out by reference from then on.
 */
#include "base/server/events/DataClass.h"

namespace zv {

const DataClass& DataClass::hash() {
  static const DataClass value("4d7c8bff-22c3-40f6-8f95-6410ebd4c1d9");
  return value;
}

const DataClass& DataClass::applicationControlAction() {
  static const DataClass value("6e02c5e2-abc9-456f-8d9d-a7c2a61aa4aa");
  return value;
}

const DataClass& DataClass::applicationJustifyAction() {
  static const DataClass value("c11abc29-01d2-45db-9eb5-69d246147830");
  return value;
}

}  // namespace zv
