/*
 * Keeps the question read from XML next to the shared base properties; make() is the single place
 * that sets it.
 */
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Action: ask the user to justify a command line.
class CommandLineJustificationContract final : public ContractOf<CommandLineJustificationContract> {
 public:
  static constexpr std::string_view kTypeName = "CommandLineJustificationContract";
  static constexpr std::string_view kClientId = "e5909e00-b87e-4cf3-83fa-1fe7a1844006";

  static std::expected<CommandLineJustificationContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  // May be empty: make() accepts an item without a question, so a caller that shows the text must
  // handle that case.
  const std::string& question() const { return question_; }

 private:
  // Takes the properties by value and moves them on, which spares a copy when make() passes an
  // rvalue.
  explicit CommandLineJustificationContract(BaseProperties base) : ContractOf(std::move(base)) {}

  std::string question_;
};

}  // namespace zv
