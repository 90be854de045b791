/*
 * Lends one built-in block to a single allocation at a time, and uses the heap when it is taken or
 * too small.
 */
#include "server/wait_memory.hpp"

#include <new>

namespace kestrel {

void* WaitMemory::allocate(std::size_t size) {
  if (!in_use_ && size <= sizeof storage_) {
    in_use_ = true;
    return storage_;
  }
  return ::operator new(size);
}

void WaitMemory::deallocate(void* pointer) {
  if (pointer == storage_) {
    in_use_ = false;
  } else {
    ::operator delete(pointer);
  }
}

}  // namespace kestrel
