#pragma once

#include <vector>

#include "base/server/records/ClientItemSummary.h"
#include "platform/xpc/XpcCoder.h"

// A list of client item summaries crosses as an array of their cross-process form.
template <>
struct platform::XpcCoder<std::vector<zv::ClientItemSummary>> {
  static nlohmann::json encode(const std::vector<zv::ClientItemSummary>& summaries, XpcEncoder&) {
    auto array = nlohmann::json::array();
    // The record's own form is ordered; the wire's objects are not.
    for (const auto& summary : summaries)
      array.push_back(nlohmann::json::parse(summary.toJson().dump()));
    return array;
  }
  static std::expected<std::vector<zv::ClientItemSummary>, XpcError> decode(
      const nlohmann::json& json, XpcDecoder&) {
    if (!json.is_array()) return std::unexpected(invalidValue("expected client item summaries"));
    std::vector<zv::ClientItemSummary> summaries;
    for (const auto& entry : json) {
      auto summary = zv::ClientItemSummary::fromJson(entry);
      if (!summary) return std::unexpected(invalidValue(summary.error().description()));
      summaries.push_back(std::move(*summary));
    }
    return summaries;
  }
};
