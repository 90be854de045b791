// HTTP/1 connection handling of the real binary: request heads and their limits, the automatic
// answers, persistence, request-body framing, and peers that go away.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http_expectations.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"

namespace kestrel::testing {
namespace {

// The 24-byte opening of an HTTP/2 connection.
const std::string http2_preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);

// Written out with HTTP/1.1 because that is the version of an automatic answer when no request was
// read before it. After an HTTP/1.0 request the same refusal starts with HTTP/1.0, so the sequence
// cases further down build that head themselves.
const std::string bad_request_head = empty_body_head("HTTP/1.1 400 Bad Request");

// Counts every byte from the request line on. An unfinished head of 417,792 bytes is refused with
// 431, while one of 417,791 bytes leaves the server waiting for more.
constexpr std::size_t head_byte_limit = 417'792;
// Includes the leading slash. A target of 65,534 bytes is served like any other path and gets 404;
// one of 65,535 bytes gets 414.
constexpr std::size_t target_byte_limit = 65'534;

// Each line has a name of its own, x-line-0 up to x-line-(count - 1), so no header is repeated.
// The blank line that ends a head is left to the caller, and a count of 0 gives an empty string.
std::string header_lines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "x-line-" + std::to_string(i) + ": value\r\n";
  return lines;
}

// Adds no header besides the numbered ones, so `count` is the exact total the server sees: 100 is
// still served, 101 gets 431.
std::string request_with_header_lines(int count) {
  return "GET /missing HTTP/1.1\r\n" + header_lines(count) + "\r\n";
}

// `length` covers the slash and the letters after it, so 1 gives "/" and 5 gives "/aaaa". It must
// be at least 1: with 0 the unsigned subtraction wraps around and the string constructor throws.
std::string request_with_target_length(std::size_t length) {
  return "GET /" + std::string(length - 1, 'a') + " HTTP/1.1\r\n\r\n";
}

// A head of exactly `length` bytes; without its ending when `complete` is false.
std::string head_of_length(std::size_t length, bool complete) {
  // The fixed start is 33 bytes and the ending 4, so `length` must be at least 33, or 37 for a
  // complete head; anything less wraps the unsigned subtraction below. For an unfinished head of
  // 417,792 bytes the filler is 417,759 letters.
  std::string start = "GET /missing HTTP/1.1\r\nx-filler: ";
  // Without the ending the head breaks off inside the filler value, with no line end after it, so
  // the server has to go on waiting for the rest or refuse it.
  std::string end = complete ? "\r\n\r\n" : "";
  return start + std::string(length - start.size() - end.size(), 'a') + end;
}

// Expects that the server writes nothing more and closes the connection.
void expect_closed_without_more_bytes(RawClient& client) {
  // Tells the two ways of reading nothing apart: the peer closed, or the five seconds ran out on a
  // connection that is still open. Empty text alone would accept both.
  bool closed = false;
  std::string more = client.read_until_close(5s, &closed);
  // Only the first 200 bytes are shown, since the surplus may be a whole page.
  EXPECT_TRUE(more.empty()) << more.size() << " more bytes, starting with:\n"
                            << more.substr(0, 200);
  EXPECT_TRUE(closed) << "the connection is still open";
}

// Sends `bytes` one per segment, with a short pause between them so that the server sees them
// arrive separately.
void send_byte_by_byte(RawClient& client, std::string_view bytes) {
  // With Nagle's algorithm on, the kernel may hold back small writes while earlier data is
  // unacknowledged and merge them into one segment, and the server would then not see single
  // bytes.
  int on = 1;
  ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  for (char byte : bytes) {
    // A failed assertion here returns from this helper only, not from the calling test, which goes
    // on to its own expectations. This form of assertion also requires the helper to return void.
    ASSERT_TRUE(client.send(std::string_view(&byte, 1)));
    std::this_thread::sleep_for(1ms);
  }
}

// ---------------------------------------------------------------------------------------------
// One request, one answer, then the connection either serves another request or is closed.

enum class Afterwards { stays_open, closed };

// One row of the tables below. `request` holds everything the client sends, body bytes included,
// and `afterwards` decides which of the two closing checks the test runs.
struct ExchangeCase {
  // Identifies the case in test names and failure output, so it has to be unique within its suite
  // and made of letters and digits, as googletest requires of parameter names.
  std::string name;
  std::string request;
  std::string head;  // date masked
  Afterwards afterwards;
};

// googletest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of the struct. Without it a failing case would be shown as a dump of the object's bytes.
void PrintTo(const ExchangeCase& param, std::ostream* out) {
  *out << param.name;
}

class Exchange : public ::testing::TestWithParam<ExchangeCase> {
 protected:
  // googletest builds a new fixture for every case, so each one has a server of its own and no
  // connection state carries over. As a member it exists before the client in the test body
  // connects, and it outlives that client.
  ServerProcess server;
};

// Sends the whole request at once, reads one answer, compares head and body, and then tests the
// connection itself. That last step matters for requests with a body: bytes the server failed to
// consume would be taken for the start of the next request.
TEST_P(Exchange, AnswersWithTheExpectedHeadThenKeepsOrClosesTheConnection) {
  const ExchangeCase& param = GetParam();
  RawClient client;
  // A server that stopped reading a large request must not hold the test up for ever.
  timeval send_timeout{5, 0};
  ::setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  client.send(param.request);  // may fail late once an oversized head has been refused
  // An answer to HEAD can announce a content length without sending a body. The reader has to be
  // told, or it would wait for bytes that never come.
  auto response = client.read_response(5s, is_head_request(param.request));
  ASSERT_TRUE(response) << "no complete answer";
  EXPECT_EQ(mask_date(response->head), param.head);
  // Only a 200 to something other than HEAD carries the page, and its length stands in for its
  // content. HEAD answers, 404, 405 and the automatic refusals must all come with an empty body.
  if (response->status == 200 && !is_head_request(param.request)) {
    EXPECT_EQ(response->body.size(), expected_page_length());
  } else {
    EXPECT_EQ(response->body, "");
  }
  // Both branches need the answer to have been read in full first, since any remainder would be
  // mistaken for the next answer or for surplus bytes.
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
                     empty_body_head("HTTP/1.1 431 Request Header Fields Too Large"),
                     Afterwards::closed},
        ExchangeCase{"TargetOneByteOverTheLimit", request_with_target_length(target_byte_limit + 1),
                     empty_body_head("HTTP/1.1 414 URI Too Long"), Afterwards::closed},
        ExchangeCase{
            "UnfinishedHeadFillingTheBuffer", head_of_length(head_byte_limit, /*complete=*/false),
            empty_body_head("HTTP/1.1 431 Request Header Fields Too Large"), Afterwards::closed}),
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

INSTANTIATE_TEST_SUITE_P(
    Persistence, Exchange,
    ::testing::Values(
        ExchangeCase{"Http11ByDefault", "GET /missing HTTP/1.1\r\n\r\n", not_found_head,
                     Afterwards::stays_open},
        ExchangeCase{"Http11WithKeepAlive",
                     "GET /missing HTTP/1.1\r\nconnection: keep-alive\r\n\r\n", not_found_head,
                     Afterwards::stays_open},
        ExchangeCase{"Http11Close", "GET /missing HTTP/1.1\r\nconnection: close\r\n\r\n",
                     not_found_head, Afterwards::closed},
        ExchangeCase{"Http11CloseCapitalised", "GET /missing HTTP/1.1\r\nConnection: Close\r\n\r\n",
                     not_found_head, Afterwards::closed},
        ExchangeCase{"Http11CloseInUpperCase", "GET /missing HTTP/1.1\r\nCONNECTION: CLOSE\r\n\r\n",
                     not_found_head, Afterwards::closed},
        ExchangeCase{"Http11CloseLastInAList",
                     "GET /missing HTTP/1.1\r\nconnection: keep-alive, close\r\n\r\n",
                     not_found_head, Afterwards::closed},
        ExchangeCase{"Http11CloseInsideAList",
                     "GET /missing HTTP/1.1\r\nconnection: upgrade ,cLoSe,  x-other\r\n\r\n",
                     not_found_head, Afterwards::closed},
        ExchangeCase{"Http11CloseOnThePage", "GET / HTTP/1.1\r\nconnection: close\r\n\r\n",
                     page_head(), Afterwards::closed},
        ExchangeCase{"Http11CloseOn405", "DELETE / HTTP/1.1\r\nconnection: close\r\n\r\n",
                     method_not_allowed_head, Afterwards::closed},
        ExchangeCase{"Http11TokenThatOnlyContainsClose",
                     "GET /missing HTTP/1.1\r\nconnection: closed, x-close\r\n\r\n", not_found_head,
                     Afterwards::stays_open},
        ExchangeCase{"Http10ByDefault", "GET / HTTP/1.0\r\n\r\n", page_head("HTTP/1.0"),
                     Afterwards::closed},
        ExchangeCase{"Http10NotFoundByDefault", "GET /missing HTTP/1.0\r\n\r\n",
                     empty_body_head("HTTP/1.0 404 Not Found"), Afterwards::closed},
        ExchangeCase{"Http10WithClose", "GET /missing HTTP/1.0\r\nconnection: close\r\n\r\n",
                     empty_body_head("HTTP/1.0 404 Not Found"), Afterwards::closed},
        ExchangeCase{"Http10KeepAliveOnThePage", "GET / HTTP/1.0\r\nconnection: keep-alive\r\n\r\n",
                     page_head("HTTP/1.0", {"connection: keep-alive"}), Afterwards::stays_open},
        ExchangeCase{"Http10KeepAliveOnHeadOfThePage",
                     "HEAD / HTTP/1.0\r\nconnection: keep-alive\r\n\r\n",
                     page_head("HTTP/1.0", {"connection: keep-alive"}), Afterwards::stays_open},
        ExchangeCase{"Http10KeepAliveOn404",
                     "GET /missing HTTP/1.0\r\nconnection: keep-alive\r\n\r\n",
                     empty_body_head("HTTP/1.0 404 Not Found", {"connection: keep-alive"}),
                     Afterwards::stays_open},
        ExchangeCase{"Http10KeepAliveOn405", "PUT / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
                     empty_body_head("HTTP/1.0 405 Method Not Allowed",
                                     {"allow: GET,HEAD,POST", "connection: keep-alive"}),
                     Afterwards::stays_open},
        ExchangeCase{"Http10KeepAliveInAList",
                     "GET /missing HTTP/1.0\r\nconnection: x-other, KEEP-ALIVE\r\n\r\n",
                     empty_body_head("HTTP/1.0 404 Not Found", {"connection: keep-alive"}),
                     Afterwards::stays_open}),
    case_name<ExchangeCase>);

// The server answers these paths without needing the body, and what has arrived of it decides
// about the connection. With all 5 announced bytes there, the next request can be found and the
// connection stays. With 5 of 100 there, the other 95 could not be told from a new request, so it
// closes after the answer. A chunked body counts as whole only once its zero-size chunk and the
// blank line after any trailers have come.
INSTANTIATE_TEST_SUITE_P(
    RequestBodies, Exchange,
    ::testing::Values(
        ExchangeCase{"GetWithItsWholeBody",
                     "GET /missing HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello", not_found_head,
                     Afterwards::stays_open},
        ExchangeCase{"PageGetWithItsWholeBody", "GET / HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello",
                     page_head(), Afterwards::stays_open},
        ExchangeCase{"MethodNotAllowedWithItsWholeBody",
                     "PUT / HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello", method_not_allowed_head,
                     Afterwards::stays_open},
        ExchangeCase{"GetWithPartOfItsBody",
                     "GET /missing HTTP/1.1\r\ncontent-length: 100\r\n\r\nhello", not_found_head,
                     Afterwards::closed},
        ExchangeCase{"PageGetWithPartOfItsBody",
                     "GET / HTTP/1.1\r\ncontent-length: 100\r\n\r\nhello", page_head(),
                     Afterwards::closed},
        ExchangeCase{"ChunkedWithExtensionsAndTrailers",
                     "GET /missing HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n"
                     "5;name=value\r\nhello\r\n6;a;b=\"q\"\r\n world\r\n0;last\r\n"
                     "x-trailer: t\r\nx-other: u\r\n\r\n",
                     not_found_head, Afterwards::stays_open},
        ExchangeCase{"ChunkedWithoutItsLastChunk",
                     "GET /missing HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n",
                     not_found_head, Afterwards::closed},
        // Nobody reads the body, so no interim answer precedes the final one.
        ExchangeCase{"ExpectContinueWithTheBodyWithheld",
                     "GET /missing HTTP/1.1\r\nexpect: 100-continue\r\ncontent-length: 5\r\n\r\n",
                     not_found_head, Afterwards::closed},
        ExchangeCase{"ExpectContinueWithTheBodySent",
                     "GET /missing HTTP/1.1\r\nexpect: 100-continue\r\ncontent-length: 5\r\n\r\n"
                     "hello",
                     not_found_head, Afterwards::stays_open},
        // Framed as chunked (content-length 0 would make "3" the next request line), answered,
        // and the connection is not trusted with a further request.
        ExchangeCase{"ChunkedTogetherWithContentLength",
                     "GET /missing HTTP/1.1\r\ntransfer-encoding: chunked\r\ncontent-length: 0\r\n"
                     "\r\n3\r\nabc\r\n0\r\n\r\n",
                     not_found_head, Afterwards::closed}),
    case_name<ExchangeCase>);

// ---------------------------------------------------------------------------------------------
// Connections that end without any answer.

struct SilentCase {
  std::string name;
  // May be empty, in which case the end of the stream is the only thing the server gets to see.
  std::string bytes;
  bool shut_down_sending;  // together with the bytes, in the same segment
};

// Keeps control bytes and the zero bytes of the frame case out of the test output.
void PrintTo(const SilentCase& param, std::ostream* out) {
  *out << param.name;
}

class ClosedWithoutAnswer : public ::testing::TestWithParam<SilentCase> {
 protected:
  ServerProcess server;
};

// Covers two kinds of ending. Where the client keeps its sending side open, the server has to
// close of its own accord; where the client shuts it down, the server has to react to that. In
// both, a second connection must then be served as usual.
TEST_P(ClosedWithoutAnswer, WritesNothing) {
  RawClient client;
  if (GetParam().shut_down_sending) {
    // Bytes and end of stream have to arrive together. Were the end to come later, the server
    // could answer a complete request before noticing it, and the case would pass or fail by
    // timing.
    ASSERT_TRUE(client.send_then_shutdown_write(GetParam().bytes));
  } else {
    ASSERT_TRUE(client.send(GetParam().bytes));
  }
  expect_closed_without_more_bytes(client);
  // A missing answer becomes a response with an empty head, so the comparison fails with a
  // readable message where dereferencing the empty optional would be undefined.
  EXPECT_EQ(mask_date(exchange("GET /missing HTTP/1.1\r\n\r\n").value_or(HttpResponse{}).head),
            not_found_head)
      << "the server no longer serves other connections";
}

// The settings frame is built with an explicit length of 9, because its zero bytes would otherwise
// end the string at once. The first 10 bytes of the preface are "PRI * HTTP", which could still
// turn into an HTTP/1 request line when the stream ends.
INSTANTIATE_TEST_SUITE_P(
    Openings, ClosedWithoutAnswer,
    ::testing::Values(
        SilentCase{"Http2Preface", http2_preface, false},
        SilentCase{"Http2PrefaceAndSettingsFrame",
                   http2_preface + std::string("\0\0\0\x04\0\0\0\0\0", 9), false},
        SilentCase{"PartOfThePrefaceThenShutdown", http2_preface.substr(0, 10), true},
        SilentCase{"NothingThenShutdown", "", true},
        SilentCase{"PartOfAHeadThenShutdown", "GET /missing HTTP/1.1\r\nhost: x", true},
        // A peer that has stopped sending is taken to be gone, even with a whole request sent.
        SilentCase{"PageRequestThenShutdown", "GET / HTTP/1.1\r\n\r\n", true},
        SilentCase{"MissingPathRequestThenShutdown", "GET /missing HTTP/1.1\r\n\r\n", true},
        SilentCase{"RequestWithItsBodyThenShutdown",
                   "GET /missing HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello", true}),
    case_name<SilentCase>);

// ---------------------------------------------------------------------------------------------
// The version of an automatic answer is that of the last request read on the connection; a
// request refused for its framing was never read and does not count.

const std::string http10_keep_alive = "GET /missing HTTP/1.0\r\nconnection: keep-alive\r\n\r\n";
// The HTTP/1.0 request has to ask for keep-alive, or the connection would end before the refused
// request behind it is looked at. The answer then carries the matching header line.
const std::string http10_keep_alive_head =
    empty_body_head("HTTP/1.0 404 Not Found", {"connection: keep-alive"});

// `requests` and `heads` must be equally long. The test loops over `heads`, so a forgotten entry
// would leave an answer unread and show up as surplus bytes at the end.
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

// Joins the requests into one send, then reads the answers one by one in the order of the
// requests. The last answer is the refusal, after which the server must close.
TEST_P(AutomaticAnswerVersion, FollowsTheLastRequestRead) {
  std::string bytes;
  for (const auto& request : GetParam().requests) bytes += request;
  RawClient client;
  ASSERT_TRUE(client.send(bytes));
  for (std::size_t i = 0; i < GetParam().heads.size(); ++i) {
    auto response = client.read_response();
    ASSERT_TRUE(response) << "no answer to request " << i;
    // A wrong head does not stop the loop, so the later answers are still compared; only a missing
    // answer ends the test.
    EXPECT_EQ(mask_date(response->head), GetParam().heads[i]) << "answer to request " << i;
  }
  expect_closed_without_more_bytes(client);
}

// Each refusal takes its version from the request before it, not from its own request line. In
// BadTargetAfterHttp10ThenHttp11 the versions read are 1.0 and then 1.1, so the 400 says HTTP/1.1.
// In RefusedHttp10FramingAfterHttp11 the refused request says 1.0, but the last one read was 1.1,
// so the answer is again HTTP/1.1.
INSTANTIATE_TEST_SUITE_P(
    Sequences, AutomaticAnswerVersion,
    ::testing::Values(
        VersionCase{"BadVersionAfterHttp10",
                    {http10_keep_alive, "GET / HTTP/2.0\r\n\r\n"},
                    {http10_keep_alive_head, empty_body_head("HTTP/1.0 400 Bad Request")}},
        VersionCase{"TooManyLinesAfterHttp10",
                    {http10_keep_alive, request_with_header_lines(101)},
                    {http10_keep_alive_head,
                     empty_body_head("HTTP/1.0 431 Request Header Fields Too Large")}},
        VersionCase{
            "BadTargetAfterHttp10ThenHttp11",
            {http10_keep_alive, "GET /missing HTTP/1.1\r\n\r\n", "GET /a`b HTTP/1.1\r\n\r\n"},
            {http10_keep_alive_head, not_found_head, bad_request_head}},
        VersionCase{"RefusedHttp11FramingAfterHttp10",
                    {http10_keep_alive, "GET /missing HTTP/1.1\r\ntransfer-encoding: gzip\r\n\r\n"},
                    {http10_keep_alive_head, empty_body_head("HTTP/1.0 400 Bad Request")}},
        VersionCase{"RefusedHttp10FramingAfterHttp11",
                    {"GET /missing HTTP/1.1\r\n\r\n",
                     "GET /missing HTTP/1.0\r\ntransfer-encoding: chunked\r\n\r\n"},
                    {not_found_head, bad_request_head}}),
    case_name<VersionCase>);

// ---------------------------------------------------------------------------------------------

class HttpConnection : public ::testing::Test {
 protected:
  ServerProcess server;
};

// Waits for the first answer before sending the preface, so the server meets it on a connection
// already in use as HTTP/1.1. It must not be answered with 400, as "GET / HTTP/2.0" is.
TEST_F(HttpConnection, Http2PrefaceAsALaterRequestClosesSilently) {
  RawClient client;
  ASSERT_TRUE(client.send("GET /missing HTTP/1.1\r\n\r\n"));
  auto first = client.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(mask_date(first->head), not_found_head);
  ASSERT_TRUE(client.send(http2_preface));
  expect_closed_without_more_bytes(client);
}

TEST_F(HttpConnection, Http2PrefaceAsALaterRequestInTheSamePacketClosesSilently) {
  RawClient client;
  // Here the preface can already be waiting behind the first request while that is being handled.
  // The first answer must still come out whole before the connection ends.
  ASSERT_TRUE(client.send("GET /missing HTTP/1.1\r\n\r\n" + http2_preface));
  auto first = client.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(mask_date(first->head), not_found_head);
  expect_closed_without_more_bytes(client);
}

// The first 18 bytes of the preface, up to the blank line, look like a finished head with a
// version that would get 400. The server has to hold its answer back until the remaining 6 bytes
// settle what this is.
TEST_F(HttpConnection, Http2PrefaceSentByteByByteClosesSilently) {
  RawClient client;
  send_byte_by_byte(client, http2_preface);
  expect_closed_without_more_bytes(client);
}

TEST_F(HttpConnection, HeadSentByteByByteIsAnswered) {
  struct Case {
    std::string request;
    std::string head;
  };
  // "PUT" shares its first byte with the HTTP/2 preface, so detection has to wait for more.
  for (const Case& c : {Case{"GET /missing HTTP/1.1\r\nhost: x\r\n\r\n", not_found_head},
                        Case{"PUT / HTTP/1.1\r\nhost: x\r\n\r\n", method_not_allowed_head}}) {
    // Names the request in every failure below, including those raised inside the helpers, since
    // both cases run through the same lines.
    SCOPED_TRACE(c.request);
    RawClient client;
    send_byte_by_byte(client, c.request);
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(mask_date(response->head), c.head);
    // Shows that nothing of the trickled request was left behind in the server's buffer.
    expect_connection_goes_on(client);
  }
}

TEST_F(HttpConnection, HeadLargerThanTheBufferLimitGets431) {
  RawClient client;
  // Comes to 517,792 bytes, so the limit is crossed while the client still has a good part of the
  // head to send.
  std::string head = head_of_length(head_byte_limit + 100'000, /*complete=*/false);
  // Sent from another thread: once the server has refused the head it reads no further, and
  // the rest of the bytes may never be taken.
  std::thread sender([&] { client.send(head); });
  // Runs while the other thread may still be sending on the same socket. The closing of the
  // connection is not checked here, because the test shuts the socket down itself.
  auto response = client.read_response(10s);
  ::shutdown(client.fd(), SHUT_RDWR);  // ends a send that the server no longer reads
  // Has to come before the assertions. A failed one returns from the test, and destroying a thread
  // that was not joined ends the whole process; the thread also uses `client` and `head` by
  // reference.
  sender.join();
  ASSERT_TRUE(response);
  EXPECT_EQ(mask_date(response->head),
            empty_body_head("HTTP/1.1 431 Request Header Fields Too Large"));
}

// Pins the limit to the exact byte: 417,791 bytes bring neither an answer nor a close, and the one
// after them brings the 431.
TEST_F(HttpConnection, UnfinishedHeadOneByteUnderTheBufferLimitWaitsForMore) {
  RawClient client;
  std::string head = head_of_length(head_byte_limit, /*complete=*/false);
  ASSERT_TRUE(client.send(std::string_view(head).substr(0, head.size() - 1)));
  bool closed = false;
  // Half a second of silence is taken as waiting. The empty result shows that no answer came, and
  // `closed` that the server did not simply hang up.
  EXPECT_EQ(client.read_until_close(500ms, &closed), "");
  EXPECT_FALSE(closed);
  // The head is still unfinished after this byte, so it is the size that triggers the answer and
  // not the end of the head.
  ASSERT_TRUE(client.send(std::string_view(head).substr(head.size() - 1)));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(mask_date(response->head),
            empty_body_head("HTTP/1.1 431 Request Header Fields Too Large"));
  expect_closed_without_more_bytes(client);
}

TEST_F(HttpConnection, TwoRequestsInOnePacketAreAnsweredInOrder) {
  RawClient client;
  ASSERT_TRUE(client.send("GET /missing HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n"));
  auto first = client.read_response();
  // Both answers may arrive in one piece, so this read has to start exactly where the first answer
  // ended.
  auto second = client.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(mask_date(first->head), not_found_head);
  EXPECT_EQ(mask_date(second->head), page_head());
  EXPECT_EQ(second->body.size(), expected_page_length());
  expect_connection_goes_on(client);
}

TEST_F(HttpConnection, ThousandPipelinedRequestsAreAnsweredInOrder) {
  // Three kinds of request in turn, so that answers out of order would show.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"GET /missing HTTP/1.1\r\n\r\n", not_found_head},
      {"DELETE / HTTP/1.1\r\n\r\n", method_not_allowed_head},
      {"HEAD / HTTP/1.1\r\n\r\n", page_head()},
  };
  std::string requests;
  // The kinds repeat with period 3: request 0 is the GET, 1 the DELETE, 2 the HEAD, and 999 a GET
  // again. HEAD stands in for the page so that a thousand answers stay small.
  for (int i = 0; i < 1000; ++i) requests += kinds[i % 3].first;
  RawClient client;
  ASSERT_TRUE(client.send(requests));
  for (int i = 0; i < 1000; ++i) {
    // Must match the position of HEAD in `kinds`. With the flag wrong, the reader would wait for a
    // page body or leave one unread, and every later answer would be out of step.
    auto response = client.read_response(10s, /*head_request=*/i % 3 == 2);
    ASSERT_TRUE(response) << "no answer to request " << i;
    // Stops at the first mismatch, because one lost or doubled answer would shift the rest and
    // could bring hundreds of failures with the same cause.
    ASSERT_EQ(mask_date(response->head), kinds[i % 3].second) << "answer to request " << i;
  }
  expect_connection_goes_on(client);
}

TEST_F(HttpConnection, ClientEndingBetweenRequestsGetsNothingMore) {
  RawClient client;
  ASSERT_TRUE(client.send("GET /missing HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(client.read_response());
  // The answer has been read by now, so the end of the stream falls between two requests. The
  // server should close its side without writing a refusal for the head that never began.
  client.shutdown_write();
  expect_closed_without_more_bytes(client);
}

TEST_F(HttpConnection, IdleConnectionStaysOpenAndOthersAreServed) {
  RawClient idle;
  // Starts as true so that the check below passes only if the call has really reported the
  // connection as open.
  bool closed = true;
  EXPECT_EQ(idle.read_until_close(1s, &closed), "");
  EXPECT_FALSE(closed);
  auto other = exchange("GET /missing HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(other);
  EXPECT_EQ(mask_date(other->head), not_found_head);
  // The idle connection is still served once it speaks.
  expect_connection_goes_on(idle);
}

TEST_F(HttpConnection, ResetWhileThePageIsWrittenEndsOnlyThatConnection) {
  RawClient bystander;  // connected before, served after
  RawClient doomed;
  // More pages than the socket buffers hold, so the server is still writing at the reset.
  std::string requests;
  // The page is requested 16 times, but the client takes only the first 100,000 bytes, which
  // leaves the server with output it cannot get rid of.
  for (int i = 0; i < 16; ++i) requests += "GET / HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(doomed.send(requests));
  // Proves that writing has begun. Without this the reset might reach the server before it had
  // answered anything, which is a different situation.
  ASSERT_EQ(doomed.read_exactly(100'000).size(), 100'000u) << "the page did not start";
  doomed.reset();

  // Three checks follow: a new connection gets a whole page, the one opened before the reset still
  // works, and the process is running with nothing written to its error output.
  auto page = exchange("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(page);
  EXPECT_EQ(mask_date(page->head), page_head());
  EXPECT_EQ(page->body.size(), expected_page_length());
  expect_connection_goes_on(bystander);
  // A wait of zero only asks whether the process has ended and does not hold the test up.
  EXPECT_FALSE(server.wait_exit(0ms)) << "the server has ended";
  EXPECT_EQ(server.stderr_text(), "");
}

TEST_F(HttpConnection, DateIsTheCurrentTimeInGmt) {
  auto response = exchange("GET /missing HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(response);
  // A missing header becomes an empty string, which the format check on the next line rejects with
  // a proper message.
  std::string date = response->header("date").value_or("");
  // Comes before the parsing because `strptime` is more lenient about spaces and digit counts than
  // the date format of HTTP is.
  ASSERT_TRUE(is_imf_fixdate(date)) << date;
  tm parsed{};
  ASSERT_NE(::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed), nullptr) << date;
  // Kept aside because `timegm` overwrites the field with the weekday it works out from the date.
  // A header that said Monday for a Tuesday would parse without complaint and only show in the
  // comparison after that call.
  int weekday = parsed.tm_wday;
  // Reads the fields as UTC, so the result does not depend on the time zone of the machine, as it
  // would with `mktime`.
  time_t stamp = ::timegm(&parsed);
  EXPECT_EQ(parsed.tm_wday, weekday) << "the weekday does not match the date: " << date;
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // Allows for whole-second rounding and for the time between the answer and this reading of the
  // clock: a stamp 2 seconds old passes, one 4 seconds off in either direction fails.
  EXPECT_LE(std::abs(static_cast<long>(now - stamp)), 3L) << date;
}

}  // namespace
}  // namespace kestrel::testing
