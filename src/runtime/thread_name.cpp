#include "runtime/thread_name.hpp"

#include <pthread.h>

namespace kestrel {

void set_thread_name(unsigned long native_handle, std::string_view name) {
  std::string text(name.substr(0, 15));  // the kernel keeps 15 bytes
  pthread_setname_np(static_cast<pthread_t>(native_handle), text.c_str());
}

void set_current_thread_name(std::string_view name) {
  set_thread_name(pthread_self(), name);
}

std::string current_thread_name() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "<unnamed>";
  return name;
}

}  // namespace kestrel
