// Request heads: what the parser accepts and what it refuses, its limits (empty lines before the
// request line included), the automatic answers and the version they carry, heads that arrive a
// byte at a time, and refusals that come as soon as the bytes that show the fault have arrived.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <string>
#include <thread>
#include <vector>

#include "exchange_case.hpp"
#include "http_expectations.hpp"
#include "printable_bytes.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"

namespace kestrel::testing {
namespace {

// `length` bytes of empty lines ("\r\n"), the last one unfinished when `length` is odd.
std::string empty_lines_of_length(std::size_t length) {
  std::string lines;
  lines.reserve(length);
  while (lines.size() + 2 <= length) lines += "\r\n";
  if (lines.size() < length) lines += '\r';
  return lines;
}

// For a failure message: what came instead of a complete answer, and whether the connection
// was closed.
std::string what_came_instead(RawClient& client) {
  bool closed = false;
  std::string bytes = client.read_until_close(0ms, &closed);
  return "received \"" + printable_bytes(bytes, 400) + "\", then the connection " +
         (closed ? "closed" : "stayed open");
}

// ---------------------------------------------------------------------------------------------
// One request, one answer, then the connection either serves another request or is closed.
// persistence_test.cpp and request_body_test.cpp instantiate this test with cases of their own.

TEST_P(Exchange, AnswersWithTheExpectedHeadThenKeepsOrClosesTheConnection) {
  const ExchangeCase& param = GetParam();
  RawClient client;
  // A server that stopped reading a large request must not hold the test up for ever.
  timeval send_timeout{5, 0};
  ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  client.send(param.request);  // may fail late once an oversized head has been refused
  auto response = client.read_response(5s, is_head_request(param.request));
  ASSERT_TRUE(response) << "no complete answer; " << what_came_instead(client);
  EXPECT_EQ(mask_date(response->head), param.head);
  if (response->status == 200 && !is_head_request(param.request)) {
    EXPECT_EQ(response->body.size(), expected_page_length());
  } else {
    EXPECT_EQ(response->body, "");
  }
  if (param.afterwards == Afterwards::stays_open) {
    expect_connection_goes_on(client);
  } else {
    expect_closed_without_more_bytes(client);
  }
}

// Malformed or oversized heads get an automatic answer, and nothing after it is read.
INSTANTIATE_TEST_SUITE_P(
    AutomaticAnswers, Exchange,
    ::testing::Values(
        ExchangeCase{"VersionHttp20", "GET / HTTP/2.0\r\n\r\n", bad_request_head,
                     Afterwards::closed},
        ExchangeCase{"VersionHttp12", "GET / HTTP/1.2\r\n\r\n", bad_request_head,
                     Afterwards::closed},
        ExchangeCase{"VersionInLowerCase", "GET / http/1.1\r\n\r\n", bad_request_head,
                     Afterwards::closed},
        ExchangeCase{"VersionMissing", "GET /\r\n\r\n", bad_request_head, Afterwards::closed},
        ExchangeCase{"MethodNotAToken", "G(T / HTTP/1.1\r\n\r\n", bad_request_head,
                     Afterwards::closed},
        ExchangeCase{"TwoSpacesBeforeTheTarget", "GET  / HTTP/1.1\r\n\r\n", bad_request_head,
                     Afterwards::closed},
        ExchangeCase{"GraveAccentInPath", "GET /a`b HTTP/1.1\r\n\r\n", bad_request_head,
                     Afterwards::closed},
        ExchangeCase{"DoubleQuoteInQuery", "GET /?a=\"b\" HTTP/1.1\r\n\r\n", bad_request_head,
                     Afterwards::closed},
        ExchangeCase{"LessThanInPath", "GET /<script> HTTP/1.1\r\n\r\n", bad_request_head,
                     Afterwards::closed},
        ExchangeCase{"LessThanInQuery", "GET /?a<b HTTP/1.1\r\n\r\n", bad_request_head,
                     Afterwards::closed},
        ExchangeCase{"GreaterThanInPath", "GET /a>b HTTP/1.1\r\n\r\n", bad_request_head,
                     Afterwards::closed},
        ExchangeCase{"ControlByteInTarget", "GET /a\x01z HTTP/1.1\r\n\r\n", bad_request_head,
                     Afterwards::closed},
        ExchangeCase{"HighByteInTarget", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", bad_request_head,
                     Afterwards::closed},
        ExchangeCase{"SpaceBeforeColon", "GET / HTTP/1.1\r\nhost : x\r\n\r\n", bad_request_head,
                     Afterwards::closed},
        ExchangeCase{"EmptyHeaderName", "GET / HTTP/1.1\r\n: x\r\n\r\n", bad_request_head,
                     Afterwards::closed},
        ExchangeCase{"HeaderLineWithoutColon", "GET / HTTP/1.1\r\nx-novalue\r\n\r\n",
                     bad_request_head, Afterwards::closed},
        ExchangeCase{"ObsoleteFoldWithSpace", "GET / HTTP/1.1\r\nx-a: b\r\n c\r\n\r\n",
                     bad_request_head, Afterwards::closed},
        ExchangeCase{"ObsoleteFoldWithTab", "GET / HTTP/1.1\r\nx-a: b\r\n\tc\r\n\r\n",
                     bad_request_head, Afterwards::closed},
        ExchangeCase{"ControlByteInValue", "GET / HTTP/1.1\r\nx-a: b\x01z\r\n\r\n",
                     bad_request_head, Afterwards::closed},
        ExchangeCase{"DeleteByteInValue", "GET / HTTP/1.1\r\nx-a: b\x7fz\r\n\r\n", bad_request_head,
                     Afterwards::closed},
        ExchangeCase{"DifferentContentLengths",
                     "GET /missing HTTP/1.1\r\ncontent-length: 1\r\ncontent-length: 2\r\n\r\nab",
                     bad_request_head, Afterwards::closed},
        ExchangeCase{"ContentLengthList", "GET /missing HTTP/1.1\r\ncontent-length: 2, 2\r\n\r\nab",
                     bad_request_head, Afterwards::closed},
        ExchangeCase{"SignedContentLength", "GET /missing HTTP/1.1\r\ncontent-length: +2\r\n\r\nab",
                     bad_request_head, Afterwards::closed},
        ExchangeCase{"ContentLengthNotANumber",
                     "GET /missing HTTP/1.1\r\ncontent-length: two\r\n\r\nab", bad_request_head,
                     Afterwards::closed},
        ExchangeCase{"TransferEncodingEndingInGzip",
                     "GET /missing HTTP/1.1\r\ntransfer-encoding: chunked, gzip\r\n\r\n",
                     bad_request_head, Afterwards::closed},
        ExchangeCase{"TransferEncodingWithoutChunked",
                     "GET /missing HTTP/1.1\r\ntransfer-encoding: gzip\r\n\r\n", bad_request_head,
                     Afterwards::closed},
        // The refused request was never read, so the answer speaks HTTP/1.1 like any first one.
        ExchangeCase{"TransferEncodingInHttp10",
                     "GET /missing HTTP/1.0\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n",
                     bad_request_head, Afterwards::closed},
        ExchangeCase{"HundredAndOneHeaderLines", request_with_header_lines(101),
                     empty_body_head(status_line(431)), Afterwards::closed},
        ExchangeCase{"TargetOneByteOverTheLimit", request_with_target_length(target_byte_limit + 1),
                     empty_body_head(status_line(414)), Afterwards::closed},
        ExchangeCase{"UnfinishedHeadFillingTheBuffer",
                     head_of_length(head_byte_limit, /*complete=*/false),
                     empty_body_head(status_line(431)), Afterwards::closed},
        // Empty lines before a request line count toward the head's limit.
        ExchangeCase{"EmptyLinesFillingTheBuffer", empty_lines_of_length(head_byte_limit),
                     empty_body_head(status_line(431)), Afterwards::closed}),
    case_name<ExchangeCase>);

// Heads at the edges of what is allowed are served like any other.
INSTANTIATE_TEST_SUITE_P(
    AcceptedHeads, Exchange,
    ::testing::Values(
        ExchangeCase{"HundredHeaderLines", request_with_header_lines(100), not_found_head,
                     Afterwards::stays_open},
        ExchangeCase{"TargetAtTheLimit", request_with_target_length(target_byte_limit),
                     not_found_head, Afterwards::stays_open},
        ExchangeCase{"CompleteHeadJustUnderTheBufferLimit",
                     head_of_length(head_byte_limit - 1'000, /*complete=*/true), not_found_head,
                     Afterwards::stays_open},
        ExchangeCase{"DoubleQuoteInPath", "GET /a\"b HTTP/1.1\r\n\r\n", not_found_head,
                     Afterwards::stays_open},
        ExchangeCase{"BareLineFeeds", "GET /missing HTTP/1.1\nhost: x\n\n", not_found_head,
                     Afterwards::stays_open},
        ExchangeCase{"LeadingEmptyLines", "\r\n\r\nGET /missing HTTP/1.1\r\n\r\n", not_found_head,
                     Afterwards::stays_open},
        ExchangeCase{"LeadingBareLineFeeds", "\n\nGET / HTTP/1.1\r\n\r\n", page_head(),
                     Afterwards::stays_open},
        ExchangeCase{"SameContentLengthTwice",
                     "GET /missing HTTP/1.1\r\ncontent-length: 3\r\ncontent-length: 3\r\n\r\nabc",
                     not_found_head, Afterwards::stays_open},
        ExchangeCase{"HeaderNamesInAnyCase",
                     "GET /missing HTTP/1.1\r\nContent-LENGTH: 3\r\nHOST: x\r\n\r\nabc",
                     not_found_head, Afterwards::stays_open},
        ExchangeCase{"ValuesWithTabsHighBytesOrNothing",
                     "GET /missing HTTP/1.1\r\nx-a:\tspaced value\t\r\nx-b: caf\xc3\xa9\r\n"
                     "x-c:\r\n\r\n",
                     not_found_head, Afterwards::stays_open},
        ExchangeCase{"ChunkedInUpperCase",
                     "GET /missing HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n"
                     "3\r\nabc\r\n0\r\n\r\n",
                     not_found_head, Afterwards::stays_open},
        // Starts like the HTTP/2 preface but turns away from it.
        ExchangeCase{"PriMethodOverHttp11", "PRI * HTTP/1.1\r\n\r\n", not_found_head,
                     Afterwards::stays_open},
        // No handler agrees to switch protocols, so the connection goes on as HTTP/1.1.
        ExchangeCase{"UpgradeToAnotherProtocol",
                     "GET /missing HTTP/1.1\r\nconnection: upgrade, http2-settings\r\n"
                     "upgrade: h2c\r\nhttp2-settings: AAMAAABkAAQAAP__\r\n\r\n",
                     not_found_head, Afterwards::stays_open}),
    case_name<ExchangeCase>);

// ---------------------------------------------------------------------------------------------
// The version of an automatic answer is that of the last request read on the connection; a
// request refused for its framing was never read and does not count.

const std::string http10_keep_alive = "GET /missing HTTP/1.0\r\nconnection: keep-alive\r\n\r\n";
const std::string http10_keep_alive_head =
    empty_body_head(status_line(404, "HTTP/1.0"), {"connection: keep-alive"});

struct VersionCase {
  std::string name;
  std::vector<std::string> requests;  // sent together
  std::vector<std::string> heads;     // one per request, the last one automatic
};

void PrintTo(const VersionCase& param, std::ostream* out) {
  *out << param.name;
}

class AutomaticAnswerVersion : public ::testing::TestWithParam<VersionCase> {
 protected:
  ServerProcess server;
};

TEST_P(AutomaticAnswerVersion, FollowsTheLastRequestRead) {
  std::string bytes;
  for (const auto& request : GetParam().requests) bytes += request;
  RawClient client;
  ASSERT_TRUE(client.send(bytes));
  for (std::size_t i = 0; i < GetParam().heads.size(); ++i) {
    auto response = client.read_response();
    ASSERT_TRUE(response) << "no answer to request " << i;
    EXPECT_EQ(mask_date(response->head), GetParam().heads[i]) << "answer to request " << i;
  }
  expect_closed_without_more_bytes(client);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, AutomaticAnswerVersion,
    ::testing::Values(
        VersionCase{"BadVersionAfterHttp10",
                    {http10_keep_alive, "GET / HTTP/2.0\r\n\r\n"},
                    {http10_keep_alive_head, empty_body_head(status_line(400, "HTTP/1.0"))}},
        VersionCase{"TooManyLinesAfterHttp10",
                    {http10_keep_alive, request_with_header_lines(101)},
                    {http10_keep_alive_head, empty_body_head(status_line(431, "HTTP/1.0"))}},
        VersionCase{
            "BadTargetAfterHttp10ThenHttp11",
            {http10_keep_alive, "GET /missing HTTP/1.1\r\n\r\n", "GET /a`b HTTP/1.1\r\n\r\n"},
            {http10_keep_alive_head, not_found_head, bad_request_head}},
        VersionCase{"RefusedHttp11FramingAfterHttp10",
                    {http10_keep_alive, "GET /missing HTTP/1.1\r\ntransfer-encoding: gzip\r\n\r\n"},
                    {http10_keep_alive_head, empty_body_head(status_line(400, "HTTP/1.0"))}},
        VersionCase{"RefusedHttp10FramingAfterHttp11",
                    {"GET /missing HTTP/1.1\r\n\r\n",
                     "GET /missing HTTP/1.0\r\ntransfer-encoding: chunked\r\n\r\n"},
                    {not_found_head, bad_request_head}}),
    case_name<VersionCase>);

// ---------------------------------------------------------------------------------------------
// A head that cannot become a valid request is refused as soon as the bytes that show it have
// arrived, whether or not a line has ended and however the bytes were split into segments. The
// client sends nothing more and waits for the answer.

struct PiecesCase {
  std::string name;
  std::vector<std::string> pieces;  // each in a segment of its own, after a pause
  bool then_shut_down;              // the sending side shut down, after a pause, at the end
};

void PrintTo(const PiecesCase& param, std::ostream* out) {
  *out << param.name;
}

class RefusedOnArrival : public ::testing::TestWithParam<PiecesCase> {
 protected:
  ServerProcess server;
};

TEST_P(RefusedOnArrival, Gets400ThenTheConnectionCloses) {
  RawClient client;
  client.set_no_delay();
  for (std::size_t i = 0; i < GetParam().pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);  // the pieces arrive separately
    ASSERT_TRUE(client.send(GetParam().pieces[i])) << "piece " << i;
  }
  if (GetParam().then_shut_down) {
    std::this_thread::sleep_for(100ms);
    client.shutdown_write();
  }
  auto response = client.read_response(3s);
  ASSERT_TRUE(response) << "no complete answer within 3 s; " << what_came_instead(client);
  EXPECT_EQ(mask_date(response->head), bad_request_head);
  EXPECT_EQ(response->body, "");
  expect_closed_without_more_bytes(client);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, RefusedOnArrival,
    ::testing::Values(
        PiecesCase{"VersionHttp2", {"GET / HTTP/2"}, false},
        PiecesCase{"VersionHttp2Split", {"GET / HTT", "P/2"}, false},
        PiecesCase{"BadByteInMethod", {"GE(T"}, false},
        PiecesCase{"BadByteInMethodSplit", {"GE", "(T"}, false},
        PiecesCase{"BadByteInTarget", {"GET /a<"}, false},
        PiecesCase{"BadByteInTargetSplit", {"GET /a", "<"}, false},
        // The HTTP/2 preface, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", turning away from it in its
        // last part: what came is a head of version 2.0.
        PiecesCase{"PrefaceTurningAwayAfterItsHead", {"PRI * HTTP/2.0\r\n\r\nSX"}, false},
        PiecesCase{"PrefaceTurningAwayAfterItsHeadSplit", {"PRI * HTTP/2.0\r\n\r\nS", "X"}, false},
        // The preface's head alone, then the end of the stream: the preface can no longer
        // follow, and the head is refused like any other of version 2.0.
        PiecesCase{"PrefaceHeadThenShutdown", {"PRI * HTTP/2.0\r\n\r\n"}, true}),
    case_name<PiecesCase>);

// ---------------------------------------------------------------------------------------------

class RequestHead : public ::testing::Test {
 protected:
  ServerProcess server;
};

TEST_F(RequestHead, HeadSentByteByByteIsAnswered) {
  struct Case {
    std::string request;
    std::string head;
  };
  // "PUT" shares its first byte with the HTTP/2 preface, so detection has to wait for more.
  for (const Case& c : {Case{"GET /missing HTTP/1.1\r\nhost: x\r\n\r\n", not_found_head},
                        Case{"PUT / HTTP/1.1\r\nhost: x\r\n\r\n", method_not_allowed_head}}) {
    SCOPED_TRACE(c.request);
    RawClient client;
    send_byte_by_byte(client, c.request);
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(mask_date(response->head), c.head);
    expect_connection_goes_on(client);
  }
}

TEST_F(RequestHead, HeadLargerThanTheBufferLimitGets431) {
  RawClient client;
  std::string head = head_of_length(head_byte_limit + 100'000, /*complete=*/false);
  // Sent from another thread: once the server has refused the head it reads no further, and
  // the rest of the bytes may never be taken.
  std::thread sender([&] { client.send(head); });
  auto response = client.read_response(10s);
  ::shutdown(client.fd(), SHUT_RDWR);  // ends a send that the server no longer reads
  sender.join();
  ASSERT_TRUE(response);
  EXPECT_EQ(mask_date(response->head), empty_body_head(status_line(431)));
}

TEST_F(RequestHead, UnfinishedHeadOneByteUnderTheBufferLimitWaitsForMore) {
  RawClient client;
  std::string head = head_of_length(head_byte_limit, /*complete=*/false);
  ASSERT_TRUE(client.send(std::string_view(head).substr(0, head.size() - 1)));
  bool closed = false;
  EXPECT_EQ(client.read_until_close(500ms, &closed), "");
  EXPECT_FALSE(closed);
  ASSERT_TRUE(client.send(std::string_view(head).substr(head.size() - 1)));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(mask_date(response->head), empty_body_head(status_line(431)));
  expect_closed_without_more_bytes(client);
}

// Empty lines alone, past the limit, sent in many pieces: they are refused like an oversized
// head instead of being dropped without end.
TEST_F(RequestHead, EmptyLinesPastTheBufferLimitGet431ThenTheConnectionCloses) {
  RawClient client;
  const std::string piece = empty_lines_of_length(4'096);
  const std::size_t total = head_byte_limit + 100'000;
  std::size_t sent = 0;  // read once the sender has ended
  // Sent from another thread: once the server has refused the head it reads no further.
  std::thread sender([&] {
    for (; sent < total; sent += piece.size()) {
      if (!client.send(piece)) return;
    }
  });
  auto response = client.read_response(10s);
  const std::string instead = response ? "" : what_came_instead(client);
  bool closed = false;
  if (response) {
    EXPECT_EQ(client.read_until_close(5s, &closed), "");
  }
  ::shutdown(client.fd(), SHUT_RDWR);  // ends a send that the server no longer reads
  sender.join();
  ASSERT_TRUE(response) << "no answer to empty lines past the limit; " << instead << "; " << sent
                        << " bytes were sent";
  EXPECT_EQ(mask_date(response->head), empty_body_head(status_line(431)));
  EXPECT_TRUE(closed) << "the connection stayed open after the 431";
}

TEST_F(RequestHead, EmptyLinesOneByteUnderTheBufferLimitWaitForMore) {
  RawClient client;
  ASSERT_TRUE(client.send(empty_lines_of_length(head_byte_limit - 1)));
  bool closed = false;
  EXPECT_EQ(client.read_until_close(500ms, &closed), "");
  EXPECT_FALSE(closed);
  ASSERT_TRUE(client.send("\n"));
  auto response = client.read_response();
  ASSERT_TRUE(response) << "no answer at the limit; " << what_came_instead(client);
  EXPECT_EQ(mask_date(response->head), empty_body_head(status_line(431)));
  expect_closed_without_more_bytes(client);
}

// Empty lines that arrive in segments of their own before the request line are skipped; the
// request that follows is served.
TEST_F(RequestHead, EmptyLinesInSegmentsOfTheirOwnThenARequestIsServed) {
  RawClient client;
  client.set_no_delay();
  for (std::string_view lines : {"\r\n\r\n", "\r\n", "\n"}) {
    ASSERT_TRUE(client.send(lines));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(client.has_input()) << "an answer to empty lines";
  ASSERT_TRUE(client.send("GET /missing HTTP/1.1\r\n\r\n"));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(mask_date(response->head), not_found_head);
  expect_connection_goes_on(client);
}

}  // namespace
}  // namespace kestrel::testing
