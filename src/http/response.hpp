// A response as dispatch produces it: status, headers in order, and a body of known length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/capacity.hpp"

namespace kestrel {

// Header names and values are views of text that outlives the response (constants, or the
// connection's route table); "content-length" takes its value from `Response::content_length`.
struct ResponseHeader {
  std::string_view name;
  std::string_view value;
};

// The body: up to five pieces of constant text, and one owned piece standing before
// `fixed[owned_position]` (or after all of them).
struct ResponseBody {
  static constexpr std::size_t max_fixed = 5;
  std::array<std::string_view, max_fixed> fixed{};
  std::size_t fixed_count = 0;
  std::string owned;
  std::size_t owned_position = max_fixed;

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  void add_fixed(std::string_view text) {
    if (fixed_count == max_fixed) capacity_exceeded("ResponseBody::add_fixed", max_fixed);
    fixed[fixed_count++] = text;
  }
  void set_owned(std::string text) {
    owned = std::move(text);
    owned_position = fixed_count;
  }
  void clear() { *this = ResponseBody{}; }
  // Calls `visit(piece)` for every non-empty piece in order.
  template <typename Visit>
  void for_each_piece(Visit&& visit) const {
    for (std::size_t i = 0; i <= fixed_count; ++i) {
      if (i == owned_position || (i == fixed_count && owned_position > fixed_count)) {
        if (!owned.empty()) visit(std::string_view(owned));
      }
      if (i < fixed_count && !fixed[i].empty()) visit(fixed[i]);
    }
  }
};

inline std::size_t ResponseBody::size() const {
  std::size_t total = owned.size();
  for (std::size_t i = 0; i < fixed_count; ++i) total += fixed[i].size();
  return total;
}

inline constexpr std::string_view content_length_name = "content-length";

struct Response {
  std::uint16_t status = 200;
  static constexpr std::size_t max_headers = 4;
  std::array<ResponseHeader, max_headers> headers{};
  std::size_t header_count = 0;
  std::uint64_t content_length = 0;  // value of the "content-length" header, when present
  ResponseBody body;
  bool closes_connection = false;  // a "connection: close" header is present

  void add_header(std::string_view name, std::string_view value) {
    if (header_count == max_headers) capacity_exceeded("Response::add_header", max_headers);
    headers[header_count++] = ResponseHeader{name, value};
  }
  const ResponseHeader* find_header(std::string_view name) const {
    for (std::size_t i = 0; i < header_count; ++i) {
      if (headers[i].name == name) return &headers[i];
    }
    return nullptr;
  }
};

}  // namespace kestrel
