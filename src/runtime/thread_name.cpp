#include "runtime/thread_name.hpp"

#include <pthread.h>

namespace kestrel {

void set_current_thread_name(std::string_view name) {
  std::string text(name.substr(0, 15));  // the kernel keeps 15 bytes
  pthread_setname_np(pthread_self(), text.c_str());
}

std::string current_thread_name() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "<unnamed>";
  return name;
}

}  // namespace kestrel
