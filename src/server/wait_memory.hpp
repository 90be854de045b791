// Room for a parked connection's one pending wait, so that the wait needs no allocation of its
// own, and the allocator that hands that room to Asio.
#pragma once

#include <cstddef>

namespace kestrel {

class WaitMemory {
 public:
  void* allocate(std::size_t size);
  void deallocate(void* pointer);

 private:
  alignas(8) unsigned char storage_[88];  // what one readiness wait takes
  bool in_use_ = false;
};

template <typename T>
struct WaitAllocator {
  using value_type = T;
  WaitMemory* memory;
  explicit WaitAllocator(WaitMemory* wait_memory) : memory(wait_memory) {}
  template <typename U>
  WaitAllocator(const WaitAllocator<U>& other) : memory(other.memory) {}
  T* allocate(std::size_t count) { return static_cast<T*>(memory->allocate(sizeof(T) * count)); }
  void deallocate(T* pointer, std::size_t) { memory->deallocate(pointer); }
  template <typename U>
  bool operator==(const WaitAllocator<U>& other) const {
    return memory == other.memory;
  }
};

}  // namespace kestrel
