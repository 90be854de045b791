/*
 * Checks three decisions taken from a parsed request head: how the body is framed, whether the
 * connection persists, and whether the client waits for a 100 response. Each test walks a table
 * whose rows pair the text of a head with the expected answer. `http11` and `http10` build that
 * text from header lines, and `head_of` parses it into the `RequestHead` that the function under
 * test receives. The head only views the text, so the rows must outlive it; they do, as each table
 * lives until its test ends.
 */
#include "http/request_framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/request_head_parser.hpp"

namespace kestrel {
namespace {

// The parsed head of `storage`, whose views stay valid while `storage` lives.
RequestHead head_of(const std::string& storage) {
  // Every row has to parse completely, including those marked as refused. That way a refusal in
  // the framing table comes from `decide_body_framing` and not from the parser.
  RequestHead head;
  EXPECT_EQ(parse_request_head(storage, head).status, HeadParseStatus::complete) << storage;
  return head;
}

std::string http11(const std::string& lines) {
  // Each header line in `lines` must bring its own "\r\n"; the one added here is the blank line
  // that ends the head. With empty `lines` the head has no fields at all.
  return "POST / HTTP/1.1\r\n" + lines + "\r\n";
}
std::string http10(const std::string& lines) {
  return "POST / HTTP/1.0\r\n" + lines + "\r\n";
}

struct FramingCase {
  std::string head;
  // For a refused row the loop compares nothing further, so the defaults below don't matter there.
  bool refused;
  BodyKind kind = BodyKind::none;
  // Stays 0 for chunked bodies and for none. A content length of zero is expected as
  // `BodyKind::none`, not as a length of 0.
  std::uint64_t length = 0;
  // True only in the accepted rows that carry both framing fields. The HTTP version doesn't set
  // it: `http10("")` expects false here, though `wants_persistence` is false for the same head.
  bool close_after_response = false;
};

TEST(DecideBodyFraming, Table) {
  // Repeated Transfer-Encoding fields act as one list in order, so gzip then chunked is accepted
  // and the reverse is refused. An empty element is passed over: "chunked," still ends in chunked.
  // The largest length, 18446744073709551615, is 2^64 - 1; one more must be refused rather than
  // wrap round to 0. A Content-Length that isn't a number is refused alone but tolerated beside
  // chunked, which overrides it.
  const std::vector<FramingCase> cases = {
      {http11(""), false, BodyKind::none},
      {http10(""), false, BodyKind::none},

      // Transfer-encoding: only when the last coding is chunked, only in HTTP/1.1.
      {http11("Transfer-Encoding: chunked\r\n"), false, BodyKind::chunked},
      {http11("transfer-encoding: CHUNKED\r\n"), false, BodyKind::chunked},
      {http11("Transfer-Encoding: gzip, chunked\r\n"), false, BodyKind::chunked},
      {http11("Transfer-Encoding: gzip,\tchunked \r\n"), false, BodyKind::chunked},
      {http11("Transfer-Encoding: chunked,\r\n"), false, BodyKind::chunked},
      {http11("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), false,
       BodyKind::chunked},
      {http11("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"), true},
      {http11("Transfer-Encoding: chunked, gzip\r\n"), true},
      {http11("Transfer-Encoding: gzip\r\n"), true},
      {http11("Transfer-Encoding: identity\r\n"), true},
      {http11("Transfer-Encoding: xchunked\r\n"), true},
      {http11("Transfer-Encoding: chunked;q=1\r\n"), true},
      {http11("Transfer-Encoding:\r\n"), true},
      {http11("Transfer-Encoding: ,\r\n"), true},
      {http10("Transfer-Encoding: chunked\r\n"), true},
      {http10("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"), true},

      // Both framings: chunked wins, and the connection may not be reused.
      {http11("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"), false, BodyKind::chunked, 0,
       true},
      {http11("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), false, BodyKind::chunked, 0,
       true},
      {http11("Content-Length: nonsense\r\nTransfer-Encoding: chunked\r\n"), false,
       BodyKind::chunked, 0, true},
      {http11("Content-Length: 5\r\nTransfer-Encoding: gzip\r\n"), true},

      // Content-length: digits only, and every copy the same number.
      {http11("Content-Length: 5\r\n"), false, BodyKind::length, 5},
      {http10("Content-Length: 5\r\n"), false, BodyKind::length, 5},
      {http11("content-length:  12 \r\n"), false, BodyKind::length, 12},
      {http11("Content-Length: 0\r\n"), false, BodyKind::none},
      {http11("Content-Length: 000\r\n"), false, BodyKind::none},
      {http11("Content-Length: 5\r\nContent-Length: 5\r\n"), false, BodyKind::length, 5},
      {http11("Content-Length: 7\r\nContent-Length: 007\r\n"), false, BodyKind::length, 7},
      {http11("Content-Length: 18446744073709551615\r\n"), false, BodyKind::length,
       18446744073709551615u},
      {http11("Content-Length: 5\r\nContent-Length: 6\r\n"), true},
      {http11("Content-Length: 5\r\nContent-Length:\r\n"), true},
      {http11("Content-Length: 18446744073709551616\r\n"), true},
      {http11("Content-Length: 99999999999999999999\r\n"), true},
      {http11("Content-Length:\r\n"), true},
      {http11("Content-Length: +5\r\n"), true},
      {http11("Content-Length: -1\r\n"), true},
      {http11("Content-Length: 5 5\r\n"), true},
      {http11("Content-Length: 5,5\r\n"), true},
      {http11("Content-Length: 0x10\r\n"), true},
      {http11("Content-Length: 5.0\r\n"), true},
  };
  for (const FramingCase& c : cases) {
    // Adds the head to the message of a failure within this pass; the trace ends with the pass.
    SCOPED_TRACE(c.head);
    const std::optional<BodyFraming> framing = decide_body_framing(head_of(c.head));
    // A mismatch here ends the whole test, so later rows aren't run. The EXPECT lines below let
    // the loop go on.
    ASSERT_EQ(!framing.has_value(), c.refused);
    if (!framing) continue;
    EXPECT_EQ(framing->kind, c.kind);
    EXPECT_EQ(framing->length, c.length);
    EXPECT_EQ(framing->close_after_response, c.close_after_response);
  }
}

TEST(WantsPersistence, Table) {
  // HTTP/1.1 persists unless "close" is listed; HTTP/1.0 needs "keep-alive" and no "close".
  // Options are compared whole and without regard to case, so "closed", "keepalive" and a quoted
  // "close" have no effect.
  const std::vector<std::pair<std::string, bool>> cases = {
      {http11(""), true},
      {http11("Connection: close\r\n"), false},
      {http11("Connection: CLOSE\r\n"), false},
      {http11("Connection: keep-alive, close\r\n"), false},
      {http11("Connection: upgrade,close ,te\r\n"), false},
      {http11("Connection: keep-alive\r\nConnection: close\r\n"), false},
      {http11("Connection: closed\r\n"), true},
      {http11("Connection: \"close\"\r\n"), true},
      {http11("Connection: keep-alive\r\n"), true},
      {http11("X-Connection: close\r\n"), true},
      {http11("Proxy-Connection: close\r\n"), true},
      {http10(""), false},
      {http10("Connection: keep-alive\r\n"), true},
      {http10("Connection: Keep-Alive\r\n"), true},
      {http10("Connection: te, keep-alive\r\n"), true},
      {http10("Connection: te\r\nConnection: keep-alive\r\n"), true},
      {http10("Connection: keepalive\r\n"), false},
      {http10("Connection: close\r\n"), false},
      {http10("Connection: keep-alive, close\r\n"), false},
      {http10("Connection: keep-alive\r\nConnection: close\r\n"), false},
  };
  // The bindings refer to the row itself, so `text` outlives the views in the head.
  for (const auto& [text, persistent] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(wants_persistence(head_of(text)), persistent);
  }
}

TEST(ExpectsContinue, Table) {
  // The first Expect field decides: "foo" before "100-continue" gives false, the other order true.
  // Its whole value must match, so a list such as "100-continue, foo" doesn't count, and an
  // HTTP/1.0 request gives false even with the right value.
  const std::vector<std::pair<std::string, bool>> cases = {
      {http11(""), false},
      {http11("Expect: 100-continue\r\n"), true},
      {http11("expect: 100-Continue\r\n"), true},
      {http11("Expect:  100-continue \r\n"), true},
      {http11("Expect: 100-continue, foo\r\n"), false},
      {http11("Expect: 101-continue\r\n"), false},
      {http11("Expect: foo\r\nExpect: 100-continue\r\n"), false},
      {http11("Expect: 100-continue\r\nExpect: foo\r\n"), true},
      {http10("Expect: 100-continue\r\n"), false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(expects_continue(head_of(text)), expected);
  }
}

}  // namespace
}  // namespace kestrel
