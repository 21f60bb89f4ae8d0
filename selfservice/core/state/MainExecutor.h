#pragma once

#include <asio/any_io_executor.hpp>

namespace wrenfield {

// All of the application's state lives on one main executor: the toolkit's event loop in the
// window, an io_context in tests. Nothing that can block runs there (no daemon call, no file
// read, no credential check): such work runs on the background executor and posts its result
// back, so the window never freezes and the state needs no lock.
using MainExecutor = asio::any_io_executor;

// The process's pool for work that must stay off the main executor. Its threads live as long
// as the process, so a late completion never finds the pool gone.
asio::any_io_executor backgroundExecutor();

}  // namespace wrenfield
