#include "http/request_head_parser.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "printable_bytes.hpp"

namespace kestrel {

std::ostream& operator<<(std::ostream& os, HeadParseStatus status) {
  switch (status) {
    case HeadParseStatus::complete:
      return os << "complete";
    case HeadParseStatus::incomplete:
      return os << "incomplete";
    case HeadParseStatus::bad_request:
      return os << "bad_request";
    case HeadParseStatus::uri_too_long:
      return os << "uri_too_long";
    case HeadParseStatus::fields_too_large:
      return os << "fields_too_large";
    case HeadParseStatus::http2_preface:
      return os << "http2_preface";
  }
  return os << "?";
}

namespace {

using namespace std::string_literals;
using Status = HeadParseStatus;

constexpr const char* preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct HeadCase {
  std::string input;
  Status status;
};

std::ostream& operator<<(std::ostream& os, const HeadCase& c) {
  os << '"' << testing::printable_bytes(c.input);
  return os << "\" -> " << c.status;
}

HeadParseResult parse(std::string_view buffer) {
  RequestHead head;
  return parse_request_head(buffer, head);
}

std::vector<HeadCase> head_cases() {
  return {
      // Accepted heads.
      {"GET / HTTP/1.1\r\n\r\n", Status::complete},
      {"GET / HTTP/1.0\r\n\r\n", Status::complete},
      {"GET / HTTP/1.1\nHost: a\n\n", Status::complete},
      {"GET / HTTP/1.1\r\nHost: a\n\r\n", Status::complete},
      {"\r\n\n\r\nGET / HTTP/1.1\r\n\r\n", Status::complete},
      {"get / HTTP/1.1\r\n\r\n", Status::complete},
      {"M!#$%&'*+-.^_`|~9 / HTTP/1.1\r\n\r\n", Status::complete},
      {"GET / HTTP/1.1\r\nX!#$%&'*+-.^_`|~9: v\r\n\r\n", Status::complete},
      {"GET / HTTP/1.1\r\nX-Empty:\r\nX-Blank: \t \r\n\r\n", Status::complete},
      {"GET / HTTP/1.1\r\nX: a\tb \"c\" ~\r\n\r\n", Status::complete},
      {"GET / HTTP/1.1\r\nX: caf\xC3\xA9 \x80\xFF\r\n\r\n", Status::complete},
      {"GET /a\"b HTTP/1.1\r\n\r\n", Status::complete},
      {"GET /?a=1&b=/? HTTP/1.1\r\n\r\n", Status::complete},
      {"GET /#frag`\"{} HTTP/1.1\r\n\r\n", Status::complete},
      {"OPTIONS * HTTP/1.1\r\n\r\n", Status::complete},
      {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", Status::complete},
      {"GET http://example.com HTTP/1.1\r\n\r\n", Status::complete},
      {"GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", Status::complete},
      {"GET / HTTP/1.1\r\n\r\n\x01\x02garbage", Status::complete},

      // The request line.
      {"GET / HTTP/2.0\r\n\r\n", Status::bad_request},
      {"GET / HTTP/1.2\r\n\r\n", Status::bad_request},
      {"GET / HTTP/1.10\r\n\r\n", Status::bad_request},
      {"GET / HTTP/1\r\n\r\n", Status::bad_request},
      {"GET / http/1.1\r\n\r\n", Status::bad_request},
      {"GET / HTTP/1.1 \r\n\r\n", Status::bad_request},
      {"GET /\r\n\r\n", Status::bad_request},
      {"GET  / HTTP/1.1\r\n\r\n", Status::bad_request},
      {"GET /  HTTP/1.1\r\n\r\n", Status::bad_request},
      {"GET\t/ HTTP/1.1\r\n\r\n", Status::bad_request},
      {"GET /\tHTTP/1.1\r\n\r\n", Status::bad_request},
      {" GET / HTTP/1.1\r\n\r\n", Status::bad_request},
      {"GE(T / HTTP/1.1\r\n\r\n", Status::bad_request},
      {"GET@ / HTTP/1.1\r\n\r\n", Status::bad_request},
      {"G\xC3\x89T / HTTP/1.1\r\n\r\n", Status::bad_request},
      {"GET / HTTP/1.1\rX\n\r\n", Status::bad_request},
      {"\rGET / HTTP/1.1\r\n\r\n", Status::bad_request},

      // Target bytes and target forms.
      {"GET /a<b HTTP/1.1\r\n\r\n", Status::bad_request},
      {"GET /a>b HTTP/1.1\r\n\r\n", Status::bad_request},
      {"GET /?a=<b> HTTP/1.1\r\n\r\n", Status::bad_request},
      {"GET /#< HTTP/1.1\r\n\r\n", Status::bad_request},
      {"GET /a\x7F HTTP/1.1\r\n\r\n", Status::bad_request},
      {"GET /\xC3\xA9 HTTP/1.1\r\n\r\n", Status::bad_request},
      {"GET /a\0b HTTP/1.1\r\n\r\n"s, Status::bad_request},
      {"GET /a`b HTTP/1.1\r\n\r\n", Status::bad_request},
      {"GET /?a\"b HTTP/1.1\r\n\r\n", Status::bad_request},
      {"GET index.html HTTP/1.1\r\n\r\n", Status::bad_request},
      {"GET ** HTTP/1.1\r\n\r\n", Status::bad_request},
      {"GET http:// HTTP/1.1\r\n\r\n", Status::bad_request},

      // Header lines.
      {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", Status::bad_request},
      {"GET / HTTP/1.1\r\nHost\t: a\r\n\r\n", Status::bad_request},
      {"GET / HTTP/1.1\r\nHost a\r\n\r\n", Status::bad_request},
      {"GET / HTTP/1.1\r\n: a\r\n\r\n", Status::bad_request},
      {"GET / HTTP/1.1\r\nX(: a\r\n\r\n", Status::bad_request},
      {"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", Status::bad_request},
      {"GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", Status::bad_request},
      {"GET / HTTP/1.1\r\n \r\n\r\n", Status::bad_request},
      {"GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s, Status::bad_request},
      {"GET / HTTP/1.1\r\nX: a\x7F\r\n\r\n", Status::bad_request},
      {"GET / HTTP/1.1\r\nX: a\x01\r\n\r\n", Status::bad_request},
      {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", Status::bad_request},
      {"GET / HTTP/1.1\r\nX: a\r\rb\r\n\r\n", Status::bad_request},
      {"GET / HTTP/1.1\r\n\rX", Status::bad_request},

      // The HTTP/2 preface.
      {preface, Status::http2_preface},
      {"\r\n"s + preface, Status::http2_preface},
      {preface + "\0\0\x12\x04"s, Status::http2_preface},
      {"PRI * HTTP/2.0\r\n\r\nXY\r\n\r\n", Status::bad_request},

      // Heads still waiting for bytes.
      {"", Status::incomplete},
      {"\r\n\r\n\n", Status::incomplete},
      {"\r", Status::incomplete},
      {"GET", Status::incomplete},
      {"GET / HTTP/1.", Status::incomplete},
      {"GET / HTTP/1.1\r", Status::incomplete},
      {"GET / HTTP/1.1\r\n", Status::incomplete},
      {"GET / HTTP/1.1\r\nHost: a", Status::incomplete},
      {"GET / HTTP/1.1\r\nHost: a\r\n", Status::incomplete},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", Status::incomplete},
      {"PRI * HTTP/2.0\r\n", Status::incomplete},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r", Status::incomplete},
  };
}

class HeadStatus : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadStatus, WholeBuffer) {
  EXPECT_EQ(parse(GetParam().input).status, GetParam().status);
}

// The head is parsed again from the start whenever bytes arrive. Whatever the split, every
// prefix must be incomplete or already give the final answer, and once decided it stays so.
TEST_P(HeadStatus, EveryPrefixAgrees) {
  const std::string& input = GetParam().input;
  const HeadParseResult whole = parse(input);
  bool decided = false;
  for (std::size_t k = 0; k <= input.size(); ++k) {
    SCOPED_TRACE("prefix of " + std::to_string(k) + " bytes");
    const HeadParseResult r = parse(std::string_view(input).substr(0, k));
    if (decided) {
      EXPECT_EQ(r.status, whole.status);
    } else if (r.status != Status::incomplete) {
      decided = true;
      EXPECT_EQ(r.status, whole.status);
    }
    if (r.status == Status::complete) {
      EXPECT_EQ(r.consumed, whole.consumed);
    }
  }
  if (whole.status == Status::complete) {
    EXPECT_EQ(parse(std::string_view(input).substr(0, whole.consumed - 1)).status,
              Status::incomplete);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HeadStatus, ::testing::ValuesIn(head_cases()));

// Bytes already received are judged at once: a bad byte is refused before the head ends.
TEST(RequestHeadParser, RefusesBadBytesBeforeTheHeadEnds) {
  const std::vector<std::string> cases = {
      "GET / HTTP/2",
      "GET / HTTP/1.2",
      "GET\t",
      "GET /a< ",
      "GET /a<",
      "(",
      "\r\r",
      "GET / HTTP/1.1\r\nHost : ",
      "GET / HTTP/1.1\r\n x",
      "GET / HTTP/1.1\r\nX: \x01",
  };
  for (const std::string& input : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(parse(input).status, Status::bad_request);
  }
}

bool inside(std::string_view part, std::string_view buffer) {
  return part.data() >= buffer.data() && part.data() + part.size() <= buffer.data() + buffer.size();
}

TEST(RequestHeadParser, FillsTheHeadWithViewsIntoTheBuffer) {
  const std::string buffer =
      "\r\nPOST /form?x=1#top HTTP/1.0\r\nHost: example\r\nX-Empty:\r\n"
      "x-pad: \t a \t b \t\r\n\r\nBODY";
  RequestHead head;
  const HeadParseResult r = parse_request_head(buffer, head);
  ASSERT_EQ(r.status, Status::complete);
  EXPECT_EQ(r.consumed, buffer.size() - 4);
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.raw_target, "/form?x=1#top");
  EXPECT_EQ(head.target.form, TargetForm::origin);
  EXPECT_EQ(head.target.path, "/form");
  EXPECT_EQ(head.target.query, "x=1");
  EXPECT_EQ(head.version, HttpVersion::http10);
  ASSERT_EQ(head.header_count, 3u);
  EXPECT_EQ(head.headers[0].name, "Host");
  EXPECT_EQ(head.headers[0].value, "example");
  EXPECT_EQ(head.headers[1].name, "X-Empty");
  EXPECT_EQ(head.headers[1].value, "");
  EXPECT_EQ(head.headers[2].value, "a \t b");
  for (std::string_view part :
       {head.method, head.raw_target, head.target.path, head.target.query, head.headers[0].name,
        head.headers[0].value, head.headers[2].name, head.headers[2].value}) {
    EXPECT_TRUE(inside(part, buffer)) << part;
  }

  ASSERT_NE(head.find("host"), nullptr);
  EXPECT_EQ(head.find("host")->value, "example");
  EXPECT_EQ(head.find("x-pad"), &head.headers[2]);
  EXPECT_EQ(head.find("content-length"), nullptr);
}

TEST(RequestHeadParser, ForgetsTheHeadersOfAnEarlierParse) {
  RequestHead head;
  ASSERT_EQ(parse_request_head("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n", head).status,
            Status::complete);
  ASSERT_EQ(parse_request_head("GET / HTTP/1.1\r\n\r\n", head).status, Status::complete);
  EXPECT_EQ(head.header_count, 0u);
  EXPECT_EQ(head.find("a"), nullptr);
}

TEST(RequestHeadParser, PipelinedHeadsAreTakenOneAtATime) {
  const std::string buffer = "GET /a HTTP/1.1\r\n\r\n\r\nHEAD /b HTTP/1.0\r\n\r\n";
  RequestHead head;
  const HeadParseResult first = parse_request_head(buffer, head);
  ASSERT_EQ(first.status, Status::complete);
  EXPECT_EQ(first.consumed, 19u);
  EXPECT_EQ(head.target.path, "/a");
  const HeadParseResult second = parse_request_head(std::string_view(buffer).substr(19), head);
  ASSERT_EQ(second.status, Status::complete);
  EXPECT_EQ(second.consumed, buffer.size() - 19);
  EXPECT_EQ(head.method, "HEAD");
  EXPECT_EQ(head.target.path, "/b");
}

std::string head_with_headers(std::size_t count) {
  std::string s = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i < count; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
  return s;
}

TEST(RequestHeadParser, AcceptsAHundredHeaderLines) {
  const std::string buffer = head_with_headers(100) + "\r\n";
  RequestHead head;
  ASSERT_EQ(parse_request_head(buffer, head).status, Status::complete);
  EXPECT_EQ(head.header_count, 100u);
  EXPECT_EQ(head.headers[99].name, "X-99");
}

TEST(RequestHeadParser, RefusesTheHundredAndFirstHeaderLine) {
  EXPECT_EQ(parse(head_with_headers(101) + "\r\n").status, Status::fields_too_large);
  // Known as soon as the 101st line begins.
  EXPECT_EQ(parse(head_with_headers(100) + "X").status, Status::fields_too_large);
  EXPECT_EQ(parse(head_with_headers(100) + "\r").status, Status::incomplete);
}

std::string head_with_target_of(std::size_t length, std::string_view tail = "\r\n") {
  std::string target = "/";
  target.append(length - 1, 'a');
  return "GET " + target + " HTTP/1.1\r\n" + std::string(tail);
}

TEST(RequestHeadParser, TargetLengthLimit) {
  RequestHead head;
  const std::string longest = head_with_target_of(max_target_bytes);
  ASSERT_EQ(parse_request_head(longest, head).status, Status::complete);
  EXPECT_EQ(head.target.path.size(), max_target_bytes);

  EXPECT_EQ(parse(head_with_target_of(max_target_bytes + 1)).status, Status::uri_too_long);
  // Only a complete head is measured, after its lines have been checked.
  EXPECT_EQ(parse(head_with_target_of(max_target_bytes + 1, "")).status, Status::incomplete);
  EXPECT_EQ(parse(head_with_target_of(max_target_bytes + 1, "X : y\r\n\r\n")).status,
            Status::bad_request);
}

std::string head_of_size(std::size_t size, bool complete) {
  const std::string start = "GET / HTTP/1.1\r\nX: ";
  const std::string end = complete ? "\r\n\r\n" : "";
  return start + std::string(size - start.size() - end.size(), 'v') + end;
}

TEST(RequestHeadParser, HeadSizeLimit) {
  EXPECT_EQ(parse(head_of_size(max_head_bytes - 1, false)).status, Status::incomplete);
  EXPECT_EQ(parse(head_of_size(max_head_bytes, false)).status, Status::fields_too_large);
  EXPECT_EQ(parse(head_of_size(max_head_bytes + 10, false)).status, Status::fields_too_large);
  EXPECT_EQ(parse(std::string(max_head_bytes, '\n')).status, Status::fields_too_large);

  const HeadParseResult exact = parse(head_of_size(max_head_bytes, true));
  EXPECT_EQ(exact.status, Status::complete);
  EXPECT_EQ(exact.consumed, max_head_bytes);
  // A head that could only have ended after the limit is too large however it was read.
  EXPECT_EQ(parse(head_of_size(max_head_bytes + 1, true)).status, Status::fields_too_large);

  // Bytes after a complete head do not count against it.
  const std::string pipelined = "GET / HTTP/1.1\r\n\r\n" + head_of_size(max_head_bytes, false);
  EXPECT_EQ(parse(pipelined).status, Status::complete);
}

}  // namespace
}  // namespace kestrel
