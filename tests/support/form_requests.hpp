// Building form submissions and checking the server's answers to them, for the end-to-end tests
// of POST /.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expected_texts.hpp"
#include "observable_limits.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"

namespace kestrel::testing {

using expected::banner;
using expected::body_limit;
inline const std::string form_type_line = "content-type: " + std::string(expected::form_type);
inline const std::string ann_body = "name=Ann&email=x&hidden1=hidden+value";
// What the server prints for ann_body.
inline const std::string ann_lines = "Ann\nhidden value\n";

// The refusal texts and status lines, from the tests' expected texts.
using expected::status_line;
inline const std::string unsupported_text{expected::unsupported_type_text};
inline const std::string too_large_text{expected::too_large_text};
inline const std::string unreadable_text{expected::unreadable_body_text};
using expected::undecodable_text;

inline const std::string status_415 = expected::status_line(415);
inline const std::string status_413 = expected::status_line(413);
inline const std::string status_400 = expected::status_line(400);
inline const std::string status_422 = expected::status_line(422);

// One POST request; "content-length" is added after `headers` unless `with_length` is off.
struct Post {
  std::string body;
  std::vector<std::string> headers = {form_type_line};
  std::string target = "/";
  std::string version = "HTTP/1.1";
  bool with_length = true;

  std::string head() const {
    std::string text = "POST " + target + " " + version + "\r\n";
    for (const auto& line : headers) text += line + "\r\n";
    if (with_length) text += "content-length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n";
  }
  std::string bytes() const { return head() + body; }
};

// A valid form body of exactly `size` bytes, made long by its email value.
inline std::string form_body_of_size(std::size_t size, std::string_view name = "Ann") {
  std::string front = "name=" + std::string(name) + "&email=";
  std::string back = "&hidden1=hidden+value";
  return front + std::string(size - front.size() - back.size(), 'e') + back;
}

// A name four times as long as the pipe that is the server's standard output (StdoutMode::
// unread_pipe): its print fills the pipe and then blocks until the test reads the pipe.
inline std::string name_longer_than_the_pipe(const ServerProcess& server, char letter) {
  const int capacity = ::fcntl(server.unread_stdout_fd(), F_GETPIPE_SZ);
  return std::string(4 * static_cast<std::size_t>(std::max(capacity, 65'536)), letter);
}

// `content` in chunked transfer coding, in chunks of at most `piece` bytes.
inline std::string chunked(std::string_view content, std::size_t piece) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t at = 0; at < content.size(); at += piece) {
    std::string_view chunk = content.substr(at, piece);
    std::string size;
    for (std::size_t n = chunk.size(); n > 0; n /= 16) size.insert(size.begin(), digits[n % 16]);
    text += size + "\r\n";
    text += chunk;
    text += "\r\n";
  }
  return text + "0\r\n\r\n";
}

inline void expect_date(const HttpResponse& response) {
  auto date = response.header("date");
  ASSERT_TRUE(date);
  EXPECT_TRUE(is_imf_fixdate(*date)) << *date;
}

// 200, "content-length: 0" and "date" only, empty body.
inline void expect_accepted(const std::optional<HttpResponse>& response,
                            std::string_view status_line = expected::status_line(200)) {
  ASSERT_TRUE(response) << "no response";
  EXPECT_EQ(response->status_line, status_line);
  EXPECT_EQ(response->header_names(), (std::vector<std::string>{"content-length", "date"}))
      << response->head;
  EXPECT_EQ(response->header("content-length"), "0");
  EXPECT_EQ(response->body, "");
  expect_date(*response);
}

// A refusal: its status line, "content-type" plain text, "content-length", "date", the text.
inline void expect_refusal(const std::optional<HttpResponse>& response,
                           std::string_view status_line, std::string_view text) {
  ASSERT_TRUE(response) << "no response";
  EXPECT_EQ(response->status_line, status_line);
  EXPECT_EQ(response->header_names(),
            (std::vector<std::string>{"content-type", "content-length", "date"}))
      << response->head;
  EXPECT_EQ(response->header("content-type"), expected::plain_type);
  EXPECT_EQ(response->header("content-length"), std::to_string(text.size()));
  EXPECT_EQ(response->body, text);
  expect_date(*response);
}

// Submits a marker form on a new connection and waits for its two lines. Since the server
// answers a submission only after printing it, everything printed before the marker is then on
// standard output; returns what came after the banner, the marker's lines included.
inline std::string printed_through_marker(ServerProcess& server,
                                          std::string_view marker = "marker") {
  std::string lines = std::string(marker) + "\nhidden value\n";
  auto response = exchange(
      Post{.body = "name=" + std::string(marker) + "&email=m&hidden1=hidden+value"}.bytes());
  EXPECT_TRUE(response && response->status == 200) << "marker submission not accepted";
  std::string text = server.stdout_text(5s, lines);
  EXPECT_TRUE(text.starts_with(banner)) << text;
  return text.substr(std::min(text.size(), banner.size()));
}

}  // namespace kestrel::testing
