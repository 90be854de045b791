// Expected response heads and page facts shared by the HTTP end-to-end tests. Heads are
// compared with their "date" value masked (mask_date), so an expected head says "<date>".
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "expected_texts.hpp"
#include "observable_limits.hpp"
#include "page_lengths.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"

namespace kestrel::testing {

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

// The page's length: its fixed segments (page_fixed_length, from the header generated with them)
// and the directory text.
inline std::size_t expected_page_length() {
  return page_fixed_length + expected_directory_text().size();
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
  std::string head = expected::status_line(200, version) +
                     "\r\ncontent-type: " + std::string(expected::html_type) +
                     "\r\ncontent-length: " + std::to_string(expected_page_length()) + "\r\n";
  for (const auto& header : extra) head += header + "\r\n";
  return head + "date: <date>\r\n\r\n";
}

// Status lines from the tests' expected texts: status_line(404) is "HTTP/1.1 404 Not Found".
using expected::status_line;

inline const std::string not_found_head = empty_body_head(status_line(404));
inline const std::string method_not_allowed_head =
    empty_body_head(status_line(405), {"allow: " + std::string(expected::allow_list)});
inline const std::string bad_request_head = empty_body_head(status_line(400));

inline const std::string http2_preface{expected::http2_preface};

using expected::head_byte_limit;
using expected::target_byte_limit;

inline std::string header_lines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "x-line-" + std::to_string(i) + ": value\r\n";
  return lines;
}

inline std::string request_with_header_lines(int count) {
  return "GET /missing HTTP/1.1\r\n" + header_lines(count) + "\r\n";
}

inline std::string request_with_target_length(std::size_t length) {
  return "GET /" + std::string(length - 1, 'a') + " HTTP/1.1\r\n\r\n";
}

// A head of exactly `length` bytes; without its ending when `complete` is false.
inline std::string head_of_length(std::size_t length, bool complete) {
  std::string start = "GET /missing HTTP/1.1\r\nx-filler: ";
  std::string end = complete ? "\r\n\r\n" : "";
  return start + std::string(length - start.size() - end.size(), 'a') + end;
}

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

// Expects that the server writes nothing more and closes the connection.
inline void expect_closed_without_more_bytes(RawClient& client) {
  bool closed = false;
  std::string more = client.read_until_close(5s, &closed);
  EXPECT_TRUE(more.empty()) << more.size() << " more bytes, starting with:\n"
                            << more.substr(0, 200);
  EXPECT_TRUE(closed) << "the connection is still open";
}

// Sends `bytes` one per segment, with a short pause between them so that the server sees them
// arrive separately.
inline void send_byte_by_byte(RawClient& client, std::string_view bytes) {
  int on = 1;
  ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  for (char byte : bytes) {
    ASSERT_TRUE(client.send(std::string_view(&byte, 1)));
    std::this_thread::sleep_for(1ms);
  }
}

// The server still runs, a fresh GET / gets the whole page and nothing went to standard error.
inline void expect_server_unharmed(ServerProcess& server) {
  EXPECT_FALSE(server.wait_exit(0ms)) << "the server ended";
  expect_full_page();
  EXPECT_EQ(server.stderr_text(0ms), "");
}

}  // namespace kestrel::testing
