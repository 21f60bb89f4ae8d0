#pragma once

#include "platform/log/Logger.h"

namespace zv {

// The shared log handles of the contract readers, made once per process on first use.

// Reading of contract XML (category "xmlbasedcontract").
const platform::Logger& xmlLogger();
// Contract information lines (category "contractinfo").
const platform::Logger& contractLogger();
// The filter contracts (category "filtercontract").
const platform::Logger& filterContractLogger();

}  // namespace zv
