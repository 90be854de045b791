// Reading the server's responses in the end-to-end tests: a response split into its parts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "date_value.hpp"

namespace kestrel::testing {

struct HttpResponse {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
  std::string head;                                          // the raw head, empty line included
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

// The response whose head is `head` (up to and including its empty line), with no body yet.
HttpResponse parse_response_head(std::string head);

// How many body bytes follow the head of `response`: its content-length, or none for the answer
// to a HEAD request and for an interim (1xx) response.
std::size_t body_length(const HttpResponse& response, bool head_request);

}  // namespace kestrel::testing
