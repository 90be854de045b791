// Writes to a descriptor that another process reads (standard output, standard error), which
// may take nothing for a while. Before a write would block, the worker's loop is lent out
// (BlockingSection); the usual write, with room at the other end, costs one call.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>

#include "runtime/blocking_section.hpp"

namespace kestrel {

class BlockingWrite {
 public:
  explicit BlockingWrite(int fd) : fd_(fd) {}
  BlockingWrite(const BlockingWrite&) = delete;
  BlockingWrite& operator=(const BlockingWrite&) = delete;

  // One write of the vectors, as writev returns it; `blocking` is entered first when the write
  // would block (or cannot be told not to).
  ssize_t write_once(const iovec* vectors, std::size_t count, BlockingSection& blocking);

  // A write that took no bytes and reported no error, as write_all returns it.
  static constexpr int wrote_nothing = -1;

  // Writes all of the vectors from `next` on: interrupted writes are repeated, partial ones
  // continued, and a descriptor that would block is waited for. `written` counts the bytes
  // that went. Returns 0, the errno of the failed write, or wrote_nothing.
  int write_all(iovec* next, std::size_t count, std::size_t& written, BlockingSection& blocking);

  // Sleeps until the descriptor takes data again (one inherited non-blocking said EAGAIN).
  // Returns 0, or the errno of a failed wait.
  int wait_until_writable(BlockingSection& blocking);

 private:
  // How a write tells in advance that it would block.
  enum class Probe : unsigned char {
    no_wait,           // RWF_NOWAIT: the write fails with EAGAIN instead of blocking
    never_blocks,      // a regular file: it takes the bytes or fails
    may_block_always,  // no way to tell (a terminal, ...): every write counts as blocking
  };
  Probe probe_without_no_wait() const;

  int fd_;
  std::atomic<Probe> probe_{Probe::no_wait};
};

}  // namespace kestrel
