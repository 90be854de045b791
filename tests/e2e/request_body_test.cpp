// Request bodies: how they are framed and read, drained when a handler leaves them, limited to
// 2 MiB, cut short, and announced with "expect: 100-continue".
#include <gtest/gtest.h>

#include <string>

#include "exchange_case.hpp"
#include "form_requests.hpp"
#include "http_expectations.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"

namespace kestrel::testing {
namespace {

// Bodies that no handler reads: they are consumed when they have arrived whole, and otherwise
// the connection closes after the answer.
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

// The limit: 2,097,152 bytes of body content, counted after transfer decoding.

TEST(FormBodyLimit, BodyOfExactlyTheLimitIsAccepted) {
  // Declaration order matters: the server has to run before the client is constructed, because the
  // client sends without a separate connect step. Destruction runs in reverse, so the client goes
  // first.
  ServerProcess server;
  RawClient client;
  Post post{.body = form_body_of_size(body_limit)};
  // Pins the shared constant to the literal number. If body_limit were changed, the test would
  // stop here instead of silently following the new value.
  ASSERT_EQ(post.body.size(), 2'097'152u);
  ASSERT_EQ(client.send_while_reading(post.bytes()), post.bytes().size());
  expect_accepted(client.read_response());
  // The printed text is the same ann_lines that the short ann_body produces in later tests, so the
  // padding that brings the body up to the limit must not show in the output.
  EXPECT_EQ(server.stdout_text(5s, "hidden value\n"), std::string(banner) + ann_lines);
}

TEST(FormBodyLimit, OneByteOverTheLimitIs413AndPrintsNothing) {
  ServerProcess server;
  RawClient client;
  // The returned count is not checked, unlike in the accepted case: a server that refuses the body
  // need not take every byte of it.
  client.send_while_reading(Post{.body = form_body_of_size(body_limit + 1)}.bytes());
  expect_refusal(client.read_response(), status_413, too_large_text);
  // The expected text holds the marker's own output and nothing else, so any line printed for the
  // refused form would break the comparison.
  EXPECT_EQ(printed_through_marker(server), "marker\nhidden value\n");
  EXPECT_EQ(server.stderr_text(), "");
}

TEST(FormBodyLimit, ChunkedBodyOfExactlyTheLimitIsAccepted) {
  ServerProcess server;
  RawClient client;
  // Setting headers replaces the default list, so the form content type has to be named again
  // beside the transfer encoding. Chunk framing makes the bytes sent exceed 2,097,152 while the
  // decoded content is exactly that, and the request must still be accepted.
  Post post{.body = chunked(form_body_of_size(body_limit), 65'536),
            .headers = {form_type_line, "transfer-encoding: chunked"},
            .with_length = false};
  ASSERT_EQ(client.send_while_reading(post.bytes()), post.bytes().size());
  expect_accepted(client.read_response());
  EXPECT_EQ(server.stdout_text(5s, "hidden value\n"), std::string(banner) + ann_lines);
}

TEST(FormBodyLimit, ChunkedBodyOverTheLimitIs413) {
  ServerProcess server;
  RawClient client;
  // With pieces of 1,000,000 bytes, two chunks give 2,000,000, still under the limit, and the
  // third crosses it after 97,153 more bytes. No length is declared up front, so the excess can
  // only be found while decoding.
  Post post{.body = chunked(form_body_of_size(3'000'000), 1'000'000),
            .headers = {form_type_line, "transfer-encoding: chunked"},
            .with_length = false};
  client.send_while_reading(post.bytes());
  expect_refusal(client.read_response(), status_413, too_large_text);
  EXPECT_EQ(printed_through_marker(server), "marker\nhidden value\n");
}

TEST(FormBodyLimit, DeclaredLengthIsNotRefusedBeforeTheContentArrives) {
  ServerProcess server;
  RawClient client;
  std::string body = form_body_of_size(3'000'000);
  // The head is built from the whole body and so declares 3,000,000 bytes, although the test sends
  // only 2,097,153 of them.
  std::string head = Post{.body = body}.head();
  ASSERT_EQ(client.send_while_reading(head + body.substr(0, body_limit)), head.size() + body_limit);
  // Exactly the limit has arrived: the request waits for more.
  EXPECT_EQ(client.read_for(300ms), "");
  // Byte 2,097,153 crosses the limit.
  ASSERT_TRUE(client.send(body.substr(body_limit, 1)));
  expect_refusal(client.read_response(), status_413, too_large_text);
  // The body was given up unfinished, so the connection ends after the refusal.
  EXPECT_TRUE(client.peer_closed());
  EXPECT_EQ(printed_through_marker(server), "marker\nhidden value\n");
}

// Two faults in one request: the content type decides the answer, so the status is 415 and not
// 413.
TEST(FormBodyLimit, WrongContentTypeWinsOverABodyOverTheLimit) {
  ServerProcess server;
  RawClient client;
  client.send_while_reading(
      Post{.body = form_body_of_size(body_limit + 1), .headers = {"content-type: text/plain"}}
          .bytes());
  expect_refusal(client.read_response(), status_415, unsupported_text);
  EXPECT_EQ(printed_through_marker(server), "marker\nhidden value\n");
}

// A body that never completes.

TEST(FormBodyCutShort, ClosedConnectionPrintsNothingAndTheServerGoesOn) {
  ServerProcess server;
  {
    RawClient client;
    // The declared length counts 100 bytes more than are sent. What does arrive is a complete form
    // in itself, so a server that acted on a cut-short body would print it and fail the check
    // below.
    std::string body = ann_body + std::string(100, 'x');
    client.send(Post{.body = body}.head() + ann_body);
  }  // closed before the declared length
  EXPECT_EQ(printed_through_marker(server), "marker\nhidden value\n");
  auto page = exchange("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status_line, status_line(200));
  EXPECT_EQ(server.stderr_text(), "");
}

TEST(FormBodyCutShort, MalformedChunkClosesTheConnectionAfterTheRefusal) {
  ServerProcess server;
  RawClient client;
  // The chunk announces 5 bytes, which are "name=". A line end must follow, but "Xo" stands there,
  // so the framing is broken and the start of a next request can no longer be found.
  client.send(Post{.body = "5\r\nname=Xoops\r\n",
                   .headers = {form_type_line, "transfer-encoding: chunked"},
                   .with_length = false}
                  .bytes());
  expect_refusal(client.read_response(), status_400, unreadable_text);
  EXPECT_TRUE(client.peer_closed());
  EXPECT_EQ(printed_through_marker(server), "marker\nhidden value\n");
}

// "expect: 100-continue".

const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";

TEST(FormExpectContinue, InterimResponseComesBeforeTheBodyIsSent) {
  ServerProcess server;
  RawClient client;
  Post post{.body = ann_body, .headers = {form_type_line, "expect: 100-continue"}};
  client.send(post.head());
  // Reads just the 25 bytes of the interim answer, leaving anything sent after it to be caught by
  // the next check.
  EXPECT_EQ(client.read_exactly(interim.size(), 2s), interim);
  EXPECT_EQ(client.read_for(200ms), "");  // nothing final before the body
  client.send(post.body);
  expect_accepted(client.read_response());
  EXPECT_EQ(server.stdout_lines(3), std::string(banner) + ann_lines);
}

TEST(FormExpectContinue, ExpectValueIsComparedWithoutCase) {
  ServerProcess server;
  RawClient client;
  // Both the header name and its value differ in case from the spelling used in the other tests.
  Post post{.body = ann_body, .headers = {form_type_line, "Expect: 100-Continue"}};
  client.send(post.head());
  EXPECT_EQ(client.read_exactly(interim.size(), 2s), interim);
  client.send(post.body);
  expect_accepted(client.read_response());
}

TEST(FormExpectContinue, WrongContentTypeGetsNoInterimAndClosesWithoutTheBody) {
  ServerProcess server;
  RawClient client;
  Post post{.body = ann_body, .headers = {"content-type: text/plain", "expect: 100-continue"}};
  client.send(post.head());
  // Only the head has been sent, so this answer cannot depend on the body. An interim response
  // here would be taken in place of the 415 and fail the check.
  expect_refusal(client.read_response(2s), status_415, unsupported_text);
  EXPECT_TRUE(client.peer_closed());
  EXPECT_EQ(printed_through_marker(server), "marker\nhidden value\n");
}

TEST(FormExpectContinue, WrongContentTypeWithTheWholeBodyKeepsTheConnection) {
  ServerProcess server;
  RawClient client;
  client.send(
      Post{.body = ann_body, .headers = {"content-type: text/plain", "expect: 100-continue"}}
          .bytes());
  expect_refusal(client.read_response(2s), status_415, unsupported_text);
  // A second request on the same connection shows that the refused body was consumed. Left unread,
  // its bytes would run into this request line.
  client.send(Post{.body = ann_body}.bytes());
  expect_accepted(client.read_response());
  // The same body was sent twice but ann_lines is expected once, from the accepted request alone.
  EXPECT_EQ(server.stdout_lines(3), std::string(banner) + ann_lines);
}

TEST(FormExpectContinue, EmptyBodyGetsNoInterim) {
  ServerProcess server;
  RawClient client;
  // With no body to invite, the final answer comes at once. The empty form is still decoded, and
  // the missing `name` gives the 422.
  client.send(Post{.headers = {form_type_line, "expect: 100-continue"}}.bytes());
  expect_refusal(client.read_response(2s), status_422, undecodable_text("missing field `name`"));
}

TEST(FormExpectContinue, Http10GetsNoInterim) {
  ServerProcess server;
  RawClient client;
  Post post{
      .body = ann_body, .headers = {form_type_line, "expect: 100-continue"}, .version = "HTTP/1.0"};
  client.send(post.head());
  // The silence shows two things: no interim response goes to an HTTP/1.0 client, and the server
  // still waits for the declared body instead of refusing the request.
  EXPECT_EQ(client.read_for(300ms), "");
  client.send(post.body);
  expect_accepted(client.read_response(), status_line(200, "HTTP/1.0"));
  // The request did not ask for keep-alive, so the HTTP/1.0 connection ends after its answer even
  // though the body was read whole.
  EXPECT_TRUE(client.peer_closed());
  EXPECT_EQ(server.stdout_lines(3), std::string(banner) + ann_lines);
}

}  // namespace
}  // namespace kestrel::testing
