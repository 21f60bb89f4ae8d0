/*
 * Holds what is needed to run a process under another name: the user, whether to authenticate, and
 * how long to delay the prompt. make() fills it from XML and reports only base property errors, so
 * the fields themselves may hold fallback values.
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

// Action: run the process as another user. The prompt delay is written as whole seconds.
class RunAsUserContract final : public ContractOf<RunAsUserContract> {
 public:
  static constexpr std::string_view kTypeName = "RunAsUserContract";
  static constexpr std::string_view kClientId = "afa820fb-3a90-44cf-91ae-123904aca0ad";

  static std::expected<RunAsUserContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  // Empty when the item names no user; make() lets that through, so check before use.
  const std::string& username() const { return username_; }
  bool authenticatePassword() const { return authenticatePassword_; }
  double promptDelaySeconds() const { return promptDelaySeconds_; }

 private:
  explicit RunAsUserContract(BaseProperties base) : ContractOf(std::move(base)) {}

  std::string username_;
  bool authenticatePassword_ = false;
  double promptDelaySeconds_ = 0;
};

}  // namespace zv
