#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/contracts/model/JsonDecoding.h"
#include "platform/log/Logger.h"

namespace zv {

// The options of one password randomization: which account, how long, which character classes,
// and whether the server must authorize the change first. Built from a server task's text
// parameters, from a provisioned user's options element, or from plain values.
class RandomizePasswordParameters {
 public:
  // The parameter names of the map form, the keys of the dictionary form and of the JSON form.
  struct Keys {
    static constexpr std::string_view relativeId = "RelativeId";
    static constexpr std::string_view passwordLength = "PasswordLength";
    static constexpr std::string_view accountName = "AccountName";
    static constexpr std::string_view requireChangeAuthorization = "RequireChangeAuthorization";
    static constexpr std::string_view useLowercase = "UseLowerCase";
    static constexpr std::string_view useUppercase = "UseUpperCase";
    static constexpr std::string_view useSymbols = "UseSymbols";
    static constexpr std::string_view useNumbers = "UseNumbers";
  };

  class Error {
   public:
    enum class Code { ParameterMissing, ParameterInvalid, LocalAccountUnspecified };
    static Error parameterMissing(std::string key) { return {Code::ParameterMissing, key, {}}; }
    static Error parameterInvalid(std::string key, std::optional<std::string> reason) {
      return {Code::ParameterInvalid, std::move(key), std::move(reason)};
    }
    static Error localAccountUnspecified() { return {Code::LocalAccountUnspecified, {}, {}}; }

    Code code() const { return code_; }
    const std::string& key() const { return key_; }
    const std::optional<std::string>& reason() const { return reason_; }
    std::string description() const;
    friend bool operator==(const Error&, const Error&) = default;

   private:
    Error(Code code, std::string key, std::optional<std::string> reason)
        : code_(code), key_(std::move(key)), reason_(std::move(reason)) {}
    Code code_;
    std::string key_;
    std::optional<std::string> reason_;
  };

  static constexpr std::int64_t defaultInt = 0;
  static constexpr std::string_view defaultString = "";
  static constexpr bool defaultBool = false;

  // From text parameters. Missing or malformed values fall back with an info line; only a
  // password length below 1 fails. Keys that are not options are ignored.
  static std::expected<RandomizePasswordParameters, Error> fromParameters(
      const std::map<std::string, std::string>& parameters);
  // Checks nothing: the length may be 0 or below, which the user of the record must handle.
  RandomizePasswordParameters(std::int64_t relativeId, std::string accountName,
                              std::int64_t passwordLength, bool requireChangeAuth,
                              bool useLowercase, bool useUppercase, bool useSymbols,
                              bool useNumbers);
  // Length 12 and every flag set, change authorization included.
  RandomizePasswordParameters(std::int64_t relativeId, std::string accountName);

  // Every key: integers in decimal, the name unchanged, flags as "true" or "false". The inverse
  // of fromParameters for every record it accepts.
  std::map<std::string, std::string> propertyList() const;

  // The eight keys in order, integers, a string and Booleans. Decoding needs all eight, applies
  // no defaults and checks no length.
  nlohmann::ordered_json toJson() const;
  static std::expected<RandomizePasswordParameters, JsonDecodingError> fromJson(
      const nlohmann::json& json);

  std::int64_t relativeId() const { return relativeId_; }
  std::int64_t passwordLength() const { return passwordLength_; }
  const std::string& accountName() const { return accountName_; }
  bool requireChangeAuthorization() const { return requireChangeAuthorization_; }
  bool useLowercase() const { return useLowercase_; }
  bool useUppercase() const { return useUppercase_; }
  bool useSymbols() const { return useSymbols_; }
  bool useNumbers() const { return useNumbers_; }
  const platform::Logger& logger() const { return logger_; }

  // Compares the eight options.
  friend bool operator==(const RandomizePasswordParameters& a,
                         const RandomizePasswordParameters& b);

 private:
  platform::Logger logger_;
  std::int64_t relativeId_;
  std::int64_t passwordLength_;
  std::string accountName_;
  bool requireChangeAuthorization_;
  bool useLowercase_;
  bool useUppercase_;
  bool useSymbols_;
  bool useNumbers_;
};

}  // namespace zv
