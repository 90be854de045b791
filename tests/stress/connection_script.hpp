// A storm connection's script: what it sends, in which pieces, and how it ends. Everything in
// it follows from the run's seed and the connection's number, so that one connection can be
// replayed alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::stress {

enum class Ending { normal, half_close, cut, reset };

struct Piece {
  std::string data;
  int delay_ms = 0;  // before this piece
  // One request at a time: wait for this many final responses before sending this piece.
  std::size_t wait_for = 0;
};

struct Script {
  std::uint64_t id = 0;
  std::size_t requests = 0;
  std::vector<Piece> pieces;
  Ending ending = Ending::normal;
  bool sequential = false;
  bool pristine = true;
  std::size_t reset_after_piece = 0;
  int reset_delay_ms = 0;
};

// The script of connection `id` in a run seeded with `seed`.
Script build_script(std::uint64_t seed, std::uint64_t id);

}  // namespace kestrel::stress
