// Expected response heads and page facts shared by the HTTP end-to-end tests. Heads are
// compared with their "date" value masked (mask_date), so an expected head says "<date>".
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "raw_client.hpp"
#include "server_process.hpp"

namespace kestrel::testing {

// The page without its directory text.
inline constexpr std::size_t fixed_page_length = 1'151'238;

// The directory text that the page shows for the binary under test: the directory of its
// resolved path, with a trailing "/".
inline std::string expected_directory_text() {
  std::string binary = server_binary();
  if (char* resolved = ::realpath(binary.c_str(), nullptr)) {
    binary = resolved;
    ::free(resolved);
  }
  return binary.substr(0, binary.rfind('/') + 1);
}

inline std::size_t expected_page_length() {
  return fixed_page_length + expected_directory_text().size();
}

// A head whose body is empty: the status line, `headers` ("name: value") in order, then
// "content-length: 0" and the date, as the server writes them.
inline std::string empty_body_head(std::string_view status_line,
                                   const std::vector<std::string>& headers = {}) {
  std::string head = std::string(status_line) + "\r\n";
  for (const auto& header : headers) head += header + "\r\n";
  return head + "content-length: 0\r\ndate: <date>\r\n\r\n";
}

// The head of the form page, for a GET or a HEAD; `extra` goes after the page's own headers.
inline std::string page_head(std::string_view version = "HTTP/1.1",
                             const std::vector<std::string>& extra = {}) {
  std::string head = std::string(version) +
                     " 200 OK\r\n"
                     "content-type: text/html; charset=utf-8\r\n"
                     "content-length: " +
                     std::to_string(expected_page_length()) + "\r\n";
  for (const auto& header : extra) head += header + "\r\n";
  return head + "date: <date>\r\n\r\n";
}

inline const std::string not_found_head = empty_body_head("HTTP/1.1 404 Not Found");
inline const std::string method_not_allowed_head =
    empty_body_head("HTTP/1.1 405 Method Not Allowed", {"allow: GET,HEAD,POST"});

// Names parameterised tests after their cases' `name` fields.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// A fresh GET / gets the exact page head and the whole page.
inline void expect_full_page() {
  auto page = fetch_page(10s);
  ASSERT_TRUE(page) << "GET / got no complete response";
  EXPECT_EQ(mask_date(page->head), page_head());
  EXPECT_EQ(page->body.size(), expected_page_length());
}

inline bool is_head_request(std::string_view request) {
  return request.starts_with("HEAD ");
}

// Expects that the connection serves one more request: a GET of a missing path gets its 404.
inline void expect_connection_goes_on(RawClient& client) {
  ASSERT_TRUE(client.send("GET /missing HTTP/1.1\r\n\r\n"));
  auto next = client.read_response();
  ASSERT_TRUE(next) << "no answer to a further request on the same connection";
  EXPECT_EQ(mask_date(next->head), not_found_head);
}

}  // namespace kestrel::testing
