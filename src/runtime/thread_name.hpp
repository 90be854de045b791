// Names of the process's threads: the names the kernel shows, and the names the fatal-error
// report gives, which the program records itself.
#pragma once

#include <string_view>

namespace kestrel {

// The main thread keeps the executable's name in the kernel (it is the process's name, which
// ps, top and pgrep show); only the reports call it "main".
inline constexpr std::string_view main_thread_name = "main";
inline constexpr std::string_view worker_thread_name = "kestrel-worker";

// Sets the name the kernel shows for a thread (at most 15 bytes are kept).
void set_thread_name(unsigned long native_handle, std::string_view name);

// Records the calling thread's name for the reports. `name` must outlive the thread.
void record_current_thread_name(std::string_view name);

// The name recorded for the calling thread, or "<unnamed>".
std::string_view current_thread_name();

}  // namespace kestrel
