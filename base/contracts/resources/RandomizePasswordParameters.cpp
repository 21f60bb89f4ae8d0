/*
 * Carries the settings for randomizing a local account's password between three forms: a map of
 * strings, JSON and the object itself. The map is read leniently, with a logged default for what
 * is missing or malformed, and only a password length below 1 is refused. JSON is read strictly:
 * the first field that cannot be read ends the decoding. The constructors check nothing, so the
 * length rule holds only for objects made by fromParameters.
 */
#include "base/contracts/resources/RandomizePasswordParameters.h"

#include "base/config/log/LogCategories.h"
#include "base/contracts/model/ContractValues.h"

namespace zv {

namespace {

using Parameters = std::map<std::string, std::string>;

std::string quoted(const std::string& key) { return "The parameter \"" + key + "\""; }

// Entries come out in key order, as the map sorts them, for example ["a": "1", "b": "2"] with the
// brackets included. An empty map gives "[]".
std::string describe(const Parameters& parameters) {
  std::string text = "[";
  for (const auto& [key, value] : parameters) {
    // The text starts as the single character "[", so a longer one means that an entry has already
    // been written and a comma is due.
    if (text.size() > 1) text += ", ";
    text += "\"" + key + "\": \"" + value + "\"";
  }
  return text + "]";
}

// The readings of one parameter; each falls back with an info line and never fails.
class ParameterReader {
 public:
  // Both arguments are kept by reference, so a reader must not outlive the map or the logger. In
  // fromParameters all three last until the function returns.
  ParameterReader(const Parameters& parameters, const platform::Logger& logger)
      : parameters_(parameters), logger_(logger) {}

  // Missing and unparsable values both end as defaultInt. A value that parses is returned whatever
  // its size, so limits are the caller's business.
  std::int64_t integer(std::string_view key) const {
    // The map is searched by std::string, hence the conversion of the key.
    const auto found = parameters_.find(std::string(key));
    if (found == parameters_.end()) {
      logger_.info("Missing parameter for {} - using the default value: {}", key,
                   RandomizePasswordParameters::defaultInt);
      return RandomizePasswordParameters::defaultInt;
    }
    const auto value = parseDecimalInteger(found->second);
    if (!value) {
      logger_.info("Invalid parameter: {} - using the default value: {}", found->second,
                   RandomizePasswordParameters::defaultInt);
      return RandomizePasswordParameters::defaultInt;
    }
    return *value;
  }

  std::string text(std::string_view key) const {
    const auto found = parameters_.find(std::string(key));
    // A value that is present but empty is returned as it is; only a missing key gets the default.
    if (found != parameters_.end()) return found->second;
    logger_.info("Missing parameter for {} - using the default value: {}", key,
                 RandomizePasswordParameters::defaultString);
    return std::string(RandomizePasswordParameters::defaultString);
  }

  bool boolean(std::string_view key) const {
    const auto found = parameters_.find(std::string(key));
    if (found == parameters_.end()) {
      logger_.info("Missing parameter for {} - using the default value: {}", key, "false");
      return RandomizePasswordParameters::defaultBool;
    }
    // The comparison is exact, so "True" or "1" is logged as invalid and gives the default.
    if (found->second == "true") return true;
    if (found->second == "false") return false;
    logger_.info("Invalid parameter: {} - using the default value: {}", found->second, "false");
    return RandomizePasswordParameters::defaultBool;
  }

 private:
  const Parameters& parameters_;
  const platform::Logger& logger_;
};

}  // namespace

std::string RandomizePasswordParameters::Error::description() const {
  switch (code_) {
    case Code::ParameterMissing:
      return quoted(key_) + " is missing.";
    case Code::ParameterInvalid:
      // The reason is optional; without one the sentence ends after "invalid value".
      if (reason_) return quoted(key_) + " has an invalid value: " + *reason_;
      return quoted(key_) + " has an invalid value.";
    case Code::LocalAccountUnspecified:
      return "No local account is specified (either " + std::string(Keys::relativeId) + " or " +
             std::string(Keys::accountName) + " must be provided).";
  }
  // Reached only when the code is none of the cases above, so that the function still returns a
  // text.
  return "Invalid password randomization parameters.";
}

// Stores the values as given, including a zero or negative length.
// ProvisionedUserResourceContract::make and fromJson rely on this and pass on whatever length they
// read.
RandomizePasswordParameters::RandomizePasswordParameters(
    std::int64_t relativeId, std::string accountName, std::int64_t passwordLength,
    bool requireChangeAuth, bool useLowercase, bool useUppercase, bool useSymbols, bool useNumbers)
    : logger_(commonLogger(LogCategory::randomizePasswordParameters)),
      relativeId_(relativeId),
      passwordLength_(passwordLength),
      accountName_(std::move(accountName)),
      requireChangeAuthorization_(requireChangeAuth),
      useLowercase_(useLowercase),
      useUppercase_(useUppercase),
      useSymbols_(useSymbols),
      useNumbers_(useNumbers) {}

// The defaults are a length of 12, a change that requires authorization, and all four character
// classes switched on.
RandomizePasswordParameters::RandomizePasswordParameters(std::int64_t relativeId,
                                                         std::string accountName)
    : RandomizePasswordParameters(relativeId, std::move(accountName), 12, true, true, true, true,
                                  true) {}

std::expected<RandomizePasswordParameters, RandomizePasswordParameters::Error>
RandomizePasswordParameters::fromParameters(const Parameters& parameters) {
  const auto logger = commonLogger(LogCategory::randomizePasswordParameters);
  // Logged before anything is read, so the values appear as they were given even when the length
  // is refused below.
  logger.info("RandomizePasswordParameters: {}", describe(parameters));
  const ParameterReader read(parameters, logger);
  const auto relativeId = read.integer(Keys::relativeId);
  const auto passwordLength = read.integer(Keys::passwordLength);
  // The check comes after the fallback, so it applies to the default length as well as to a
  // written one. A "0" parses as an integer but is refused here, and 1 is the smallest length
  // accepted.
  if (passwordLength < 1) {
    return std::unexpected(Error::parameterInvalid(std::string(Keys::passwordLength),
                                                   "Value must be greater than zero."));
  }
  auto accountName = read.text(Keys::accountName);
  const bool requireChange = read.boolean(Keys::requireChangeAuthorization);
  const bool lower = read.boolean(Keys::useLowercase);
  const bool upper = read.boolean(Keys::useUppercase);
  const bool symbols = read.boolean(Keys::useSymbols);
  const bool numbers = read.boolean(Keys::useNumbers);
  return RandomizePasswordParameters(relativeId, std::move(accountName), passwordLength,
                                     requireChange, lower, upper, symbols, numbers);
}

// The counterpart of fromParameters, with the same keys and each value turned into a string.
std::map<std::string, std::string> RandomizePasswordParameters::propertyList() const {
  // These are the two spellings that ParameterReader::boolean accepts, so the flags survive being
  // written and read again.
  const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
  return {
      {std::string(Keys::relativeId), std::to_string(relativeId_)},
      {std::string(Keys::passwordLength), std::to_string(passwordLength_)},
      {std::string(Keys::accountName), accountName_},
      {std::string(Keys::requireChangeAuthorization), flag(requireChangeAuthorization_)},
      {std::string(Keys::useLowercase), flag(useLowercase_)},
      {std::string(Keys::useUppercase), flag(useUppercase_)},
      {std::string(Keys::useSymbols), flag(useSymbols_)},
      {std::string(Keys::useNumbers), flag(useNumbers_)},
  };
}

// Numbers and booleans keep their JSON types here, unlike in propertyList, and the keys are
// written in the order of these lines.
nlohmann::ordered_json RandomizePasswordParameters::toJson() const {
  nlohmann::ordered_json json;
  json[Keys::relativeId] = relativeId_;
  json[Keys::passwordLength] = passwordLength_;
  json[Keys::accountName] = accountName_;
  json[Keys::requireChangeAuthorization] = requireChangeAuthorization_;
  json[Keys::useLowercase] = useLowercase_;
  json[Keys::useUppercase] = useUppercase_;
  json[Keys::useSymbols] = useSymbols_;
  json[Keys::useNumbers] = useNumbers_;
  return json;
}

// No defaults are filled in, and the length is not compared with 1: a JSON length of 0 yields an
// object, where fromParameters would return an error.
std::expected<RandomizePasswordParameters, JsonDecodingError> RandomizePasswordParameters::fromJson(
    const nlohmann::json& json) {
  auto relativeId = JsonFields::integer(json, Keys::relativeId);
  if (!relativeId) return std::unexpected(relativeId.error());
  auto length = JsonFields::integer(json, Keys::passwordLength);
  if (!length) return std::unexpected(length.error());
  auto name = JsonFields::string(json, Keys::accountName);
  if (!name) return std::unexpected(name.error());
  bool flags[5] = {};
  // The order must be that of the constructor's boolean parameters, because flags[0] to flags[4]
  // are passed on by position. Index 2, for instance, is read from the upper-case key and arrives
  // as useUppercase.
  const std::string_view flagKeys[5] = {Keys::requireChangeAuthorization, Keys::useLowercase,
                                        Keys::useUppercase, Keys::useSymbols, Keys::useNumbers};
  for (size_t i = 0; i < 5; ++i) {
    auto flag = JsonFields::boolean(json, flagKeys[i]);
    // Returning at the first bad flag means that the constructor below never sees a partly filled
    // array.
    if (!flag) return std::unexpected(flag.error());
    flags[i] = *flag;
  }
  return RandomizePasswordParameters(*relativeId, std::move(*name), *length, flags[0], flags[1],
                                     flags[2], flags[3], flags[4]);
}

// Compares the eight settings and leaves the logger out. A setting added later has to be added
// here too, or objects that differ in it would compare equal.
bool operator==(const RandomizePasswordParameters& a, const RandomizePasswordParameters& b) {
  return a.relativeId_ == b.relativeId_ && a.passwordLength_ == b.passwordLength_ &&
         a.accountName_ == b.accountName_ &&
         a.requireChangeAuthorization_ == b.requireChangeAuthorization_ &&
         a.useLowercase_ == b.useLowercase_ && a.useUppercase_ == b.useUppercase_ &&
         a.useSymbols_ == b.useSymbols_ && a.useNumbers_ == b.useNumbers_;
}

}  // namespace zv
