#include "serving/response_head_writer.hpp"

#include <gtest/gtest.h>

#include "serving/http_date.hpp"
#include "serving/route_table.hpp"

namespace kestrel {
namespace {

constexpr std::string_view date = "Sun, 06 Nov 1994 08:49:37 GMT";

std::string head_of(Response response, bool head_request = false,
                    HttpVersion version = HttpVersion::http11, bool keep_alive = false) {
  RouteTable table = build_route_table();
  finish_response(response, table, head_request);
  char out[response_head_capacity];
  HeadWriteOptions options{version, head_request, keep_alive, date};
  return std::string(out, write_response_head(response, options, out));
}

Response with_body(std::uint16_t status, std::string_view type, std::string body) {
  Response response;
  response.status = status;
  if (!type.empty()) response.add_header("content-type", type);
  response.body.set_owned(std::move(body));
  return response;
}

TEST(ResponseHead, HeadersInOrderWithLengthAndDate) {
  struct Case {
    const char* name;
    Response response;
    bool head_request;
    HttpVersion version;
    bool keep_alive;
    std::string expected;
  };
  Response not_found;
  not_found.status = 404;
  Response not_allowed;
  not_allowed.status = 405;
  std::vector<Case> cases = {
      {"html", with_body(200, "text/html; charset=utf-8", "<p>"), false, HttpVersion::http11, false,
       "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: 3\r\n"
       "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
      {"head keeps the length", with_body(200, "text/html; charset=utf-8", "<p>"), true,
       HttpVersion::http11, false,
       "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: 3\r\n"
       "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
      {"empty", not_found, false, HttpVersion::http11, false,
       "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\ndate: Sun, 06 Nov 1994 08:49:37 "
       "GMT\r\n\r\n"},
      {"405 carries allow first", not_allowed, false, HttpVersion::http11, false,
       "HTTP/1.1 405 Method Not Allowed\r\nallow: GET,HEAD,POST\r\ncontent-length: 0\r\n"
       "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
      {"1.0 keep-alive before the moved length", not_found, false, HttpVersion::http10, true,
       "HTTP/1.0 404 Not Found\r\nconnection: keep-alive\r\ncontent-length: 0\r\n"
       "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
      {"1.0 keep-alive after the length in place",
       with_body(415, "text/plain; charset=utf-8", "no"), false, HttpVersion::http10, true,
       "HTTP/1.0 415 Unsupported Media Type\r\ncontent-type: text/plain; charset=utf-8\r\n"
       "content-length: 2\r\nconnection: keep-alive\r\ndate: Sun, 06 Nov 1994 08:49:37 "
       "GMT\r\n\r\n"},
  };
  for (auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(head_of(test.response, test.head_request, test.version, test.keep_alive),
              test.expected);
  }
}

TEST(ResponseHead, AutomaticAnswers) {
  char out[response_head_capacity];
  std::size_t length = write_automatic_answer(431, HttpVersion::http11, date, out);
  EXPECT_EQ(std::string(out, length),
            "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\n"
            "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");
  length = write_automatic_answer(414, HttpVersion::http10, date, out);
  EXPECT_TRUE(
      std::string(out, length).starts_with("HTTP/1.0 414 URI Too Long\r\ncontent-length: 0\r\n"));
}

TEST(HttpDate, FormatsImfFixdate) {
  struct Case {
    std::time_t when;
    std::string_view text;
  };
  for (auto [when, text] : std::vector<Case>{{784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
                                             {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
                                             {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
                                             {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"}}) {
    char out[http_date_length];
    format_http_date(when, out);
    EXPECT_EQ(std::string_view(out, http_date_length), text);
  }
  EXPECT_EQ(current_http_date().size(), 29u);
  EXPECT_TRUE(current_http_date().ends_with(" GMT"));
}

}  // namespace
}  // namespace kestrel
