// libFuzzer target: any bytes as a client item's XML from the server, read by the shared factory
// into the contract its root element names (strict parse, then the repairing one), as a basic
// contract, and through the reference-tracking resolver the daemons use, with every referenced
// id answered by the same bytes so that references, cycles and the limits are followed. A
// crash or a sanitizer report is a reader fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/contracts/model/ReferenceTrackingResolver.h"
#include "base/contracts/model/XmlBasedContractFactory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  const auto& factory = zv::XmlBasedContractFactory::shared();
  (void)factory.makeContract(xml);
  const auto basic = factory.makeBasicContract(xml);
  if (!basic) return 0;

  zv::ReferenceTrackingResolver::Options options;
  // Every resolution reads the bytes again: a few reach the limits without slowing each run.
  options.maxResolutions = 12;
  options.buildFailed = [](const zv::Uuid&, const zv::XmlBasedContractError& error) {
    (void)error.description();
  };
  options.refused = [](const zv::Uuid&, const std::string&) {};
  const zv::ReferenceTrackingResolver resolver(
      [&xml](const zv::Uuid&) { return std::optional<std::string>(xml); }, "FuzzedItems",
      std::move(options));
  (void)resolver.resolve(basic->itemId());
  return 0;
}
