/*
 * Turns a run's seed and a connection's number into the full list of pieces that connection sends
 * and the way it ends. build_script draws the requests from the grammar, may add an HTTP/2
 * opening, hands the bytes to split_into to be cut into pieces, and then applies the ending to
 * those pieces. The choices depend on the order of the draws, so a draw added or moved changes
 * what existing seeds replay.
 */
#include "connection_script.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "random_source.hpp"
#include "request_grammar.hpp"

namespace kestrel::stress {
namespace {

constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Cuts are offsets into bytes, and neighbouring offsets bound a piece: for 10 bytes, cuts 7, 3, 7
// become 0, 3, 7, 10 and give pieces of 3, 4 and 3 bytes. Only the first piece carries wait_for.
void split_into(Rng& rng, std::string_view bytes, std::size_t wait_for, std::vector<Piece>& out) {
  std::vector<std::size_t> cuts;
  switch (rng.weighted({45, 25, 20, 10})) {
    case 0:
      break;
    case 1:
      cuts.push_back(rng.below(bytes.size()));
      break;
    case 2:
      for (std::size_t i = rng.between(2, 5); i > 0; --i) cuts.push_back(rng.below(bytes.size()));
      break;
    default:
      // Byte by byte for the first stretch.
      for (std::size_t i = 1; i < std::min<std::size_t>(bytes.size(), 40); ++i) cuts.push_back(i);
      break;
  }
  cuts.push_back(0);
  cuts.push_back(bytes.size());
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    Piece piece;
    piece.data = std::string(bytes.substr(cuts[i], cuts[i + 1] - cuts[i]));
    piece.delay_ms =
        i == 0 ? 0 : static_cast<int>(rng.weighted({85, 12, 3}) == 0 ? 0 : rng.between(1, 4));
    piece.wait_for = i == 0 ? wait_for : 0;
    out.push_back(std::move(piece));
  }
  // A mutated request can be empty; it still needs a piece, or its wait would be lost.
  if (bytes.empty()) out.push_back(Piece{"", 0, wait_for});
}

}  // namespace

Script build_script(std::uint64_t seed, std::uint64_t id) {
  Rng rng(connection_seed(seed, id));
  RequestGrammar grammar(rng, rng.chance(0.35));
  Script script;
  script.id = id;
  switch (rng.weighted({40, 40, 20})) {
    case 0:
      script.requests = 1;
      break;
    case 1:
      script.requests = rng.between(2, 4);
      break;
    default:
      script.requests = rng.between(5, 12);
      break;
  }
  std::vector<GeneratedRequest> requests;
  for (std::size_t i = 0; i < script.requests; ++i) {
    requests.push_back(grammar.request());
    script.pristine = script.pristine && requests.back().pristine;
  }

  std::string opening;
  if (rng.chance(0.01)) {
    // The HTTP/2 opening, whole (closed without an answer) or only its start.
    opening = rng.chance(0.5) ? std::string(http2_preface)
                              : std::string(http2_preface.substr(0, rng.between(1, 23)));
    // The start is at most 23 of the preface's 24 bytes, so this test tells it from the whole
    // preface.
    if (opening.size() < http2_preface.size()) script.pristine = false;
  } else if (script.requests > 1 && rng.chance(0.01)) {
    requests[rng.between(1, script.requests - 1)].bytes.insert(0, http2_preface);
  }

  script.sequential = script.requests > 1 && rng.chance(0.5);
  // Sequential: request i waits for i final responses. Otherwise the requests are joined before
  // cutting, so a piece may span two of them.
  if (script.sequential) {
    if (!opening.empty()) script.pieces.push_back(Piece{opening, 0, 0});
    for (std::size_t i = 0; i < requests.size(); ++i) {
      split_into(rng, requests[i].bytes, i, script.pieces);
    }
  } else {
    std::string all = opening;
    for (auto& request : requests) all += request.bytes;
    split_into(rng, all, 0, script.pieces);
  }

  switch (rng.weighted({78, 7, 8, 7})) {
    case 0:
      script.ending = Ending::normal;
      break;
    case 1:
      script.ending = Ending::half_close;
      break;
    case 2: {
      script.ending = Ending::cut;
      std::size_t total = 0;
      for (auto& piece : script.pieces) total += piece.data.size();
      // Less than the total, so at least one byte is lost: with pieces of 5, 4 and 6 bytes and
      // keep 7, the first stays whole, the second shrinks to 2 and the third goes.
      std::size_t keep = rng.below(total);
      std::vector<Piece> kept;
      for (auto& piece : script.pieces) {
        if (keep == 0) break;
        const std::size_t take = std::min(keep, piece.data.size());
        piece.data.resize(take);
        keep -= take;
        kept.push_back(std::move(piece));
      }
      script.pieces = std::move(kept);
      break;
    }
    default:
      script.ending = Ending::reset;
      script.reset_after_piece = rng.below(script.pieces.size() + 1);
      script.reset_delay_ms =
          static_cast<int>(rng.weighted({50, 30, 20}) == 0
                               ? 0
                               : (rng.chance(0.6) ? rng.between(1, 5) : rng.between(10, 50)));
      break;
  }
  if (script.ending != Ending::normal) script.pristine = false;
  return script;
}

}  // namespace kestrel::stress
