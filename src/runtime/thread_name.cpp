/*
 * Gives a thread two independent names: one set in the kernel through its handle, one kept in
 * thread-local storage.
 */
#include "runtime/thread_name.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>

namespace kestrel {
namespace {

thread_local std::string_view recorded_name = "<unnamed>";

}  // namespace

void set_thread_name(unsigned long native_handle, std::string_view name) {
  std::array<char, 16> text{};  // the kernel keeps 15 bytes
  // Copying at most 15 bytes leaves the zeroed last byte as the terminator pthread_setname_np
  // needs.
  std::copy_n(name.begin(), std::min<std::size_t>(name.size(), text.size() - 1), text.begin());
  pthread_setname_np(static_cast<pthread_t>(native_handle), text.data());
}

void record_current_thread_name(std::string_view name) {
  recorded_name = name;
}

std::string_view current_thread_name() {
  return recorded_name;
}

}  // namespace kestrel
