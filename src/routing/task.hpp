// The coroutine type of connection tasks: awaitables bound to the workers' context type
// directly, so that no step goes through a type-erased executor.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

namespace kestrel {

using TaskExecutor = asio::io_context::executor_type;

template <typename T>
using Task = asio::awaitable<T, TaskExecutor>;

inline constexpr asio::use_awaitable_t<TaskExecutor> use_task;

}  // namespace kestrel
