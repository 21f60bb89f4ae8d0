#pragma once

#include "base/config/util/Uuid.h"

// The data-loading kinds that events name for the management server.
namespace zv::DataLoadingType {

const Uuid& defaultType();  // "default": a reserved word in C++
const Uuid& resourceDiscovery();
const Uuid& approvalDefault();
const Uuid& qelDefaultId();
// The target of the local security daemon's events about password and account changes.
const Uuid& localSecurity();

}  // namespace zv::DataLoadingType
