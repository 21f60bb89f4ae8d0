/*
 * Fills one template in which the type serves as opening tag, part of the name and closing tag;
 * nothing is escaped, so callers pass text already fit for XML.
 */
#include "testing/support/ContractXml.h"

#include <fmt/format.h>

namespace testing_support {

std::string contractXml(std::string_view type, std::string_view id, std::string_view body) {
  return fmt::format(
      "<{0} xmlns=\"http://schemas.velmora.com/dc/Agent/ClientItems/Contracts/\" "
      "xmlns:sdcac=\"http://schemas.velmora.com/dc/Agent/ClientItems/\" "
      "xmlns:a=\"http://schemas.velmora.com/dc/Arrays\"><sdcac:ItemId>{1}</sdcac:ItemId>"
      "<sdcac:Name>{0} {1}</sdcac:Name>{2}</{0}>",
      type, id, body);
}

}  // namespace testing_support
