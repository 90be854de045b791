// Names of the process's threads, as the kernel shows them.
#pragma once

#include <string>
#include <string_view>

namespace kestrel {

inline constexpr std::string_view main_thread_name = "main";
inline constexpr std::string_view worker_thread_name = "kestrel-worker";

void set_current_thread_name(std::string_view name);
void set_thread_name(unsigned long native_handle, std::string_view name);
std::string current_thread_name();

}  // namespace kestrel
