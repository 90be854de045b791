// POST / end to end: which submissions are accepted and printed, which are refused and how.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "form_requests.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"

namespace kestrel::testing {
namespace {

// One request on a fresh connection: the status line, the refusal text ("" for an accepted
// submission) and exactly what the server prints for it.
struct SubmissionCase {
  std::string label;
  std::string request;
  std::string status_line;
  std::string text;
  std::string printed;
};

void PrintTo(const SubmissionCase& c, std::ostream* out) { *out << c.label; }

class Submission : public ::testing::TestWithParam<SubmissionCase> {};

TEST_P(Submission, AnswersAndPrintsExactly) {
  const SubmissionCase& c = GetParam();
  ServerProcess server;
  RawClient client;
  client.send(c.request);
  auto response = client.read_response();
  if (c.text.empty()) {
    expect_accepted(response, c.status_line);
  } else {
    expect_refusal(response, c.status_line, c.text);
  }
  EXPECT_EQ(printed_through_marker(server), c.printed + "marker\nhidden value\n");
  EXPECT_EQ(server.stderr_text(), "");
}

std::string case_label(const ::testing::TestParamInfo<SubmissionCase>& param) {
  return param.param.label;
}

const std::string ok = "HTTP/1.1 200 OK";
const std::string ann_lines = "Ann\nhidden value\n";

std::string with_type(std::string type_line, std::string body = ann_body) {
  return Post{.body = std::move(body), .headers = {std::move(type_line)}}.bytes();
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, Submission,
    ::testing::Values(
        SubmissionCase{"valid", Post{.body = ann_body}.bytes(), ok, "", ann_lines},
        SubmissionCase{"email_never_printed",
                       Post{.body = "name=Ann&email=ann%40example.org&hidden1=hidden+value"}
                           .bytes(),
                       ok, "", ann_lines},
        SubmissionCase{"charset_parameter",
                       with_type("content-type: application/x-www-form-urlencoded; charset=UTF-8"),
                       ok, "", ann_lines},
        SubmissionCase{"tab_in_parameter",
                       with_type("content-type: application/x-www-form-urlencoded;\tcharset=x"),
                       ok, "", ann_lines},
        SubmissionCase{"anything_after_the_type",
                       with_type("content-type: application/x-www-form-urlencodedX"), ok, "",
                       ann_lines},
        SubmissionCase{"spaces_around_the_value",
                       with_type("content-type:   application/x-www-form-urlencoded  "), ok, "",
                       ann_lines},
        SubmissionCase{"form_type_first_of_two",
                       Post{.body = ann_body,
                            .headers = {form_type_line, "content-type: text/plain"}}
                           .bytes(),
                       ok, "", ann_lines},
        SubmissionCase{"header_name_in_capitals",
                       with_type("Content-Type: application/x-www-form-urlencoded"), ok, "",
                       ann_lines},
        SubmissionCase{"encoded_line_feed_in_name",
                       Post{.body = "name=line1%0Aline2&email=x&hidden1=hidden+value"}.bytes(),
                       ok, "", "line1\nline2\nhidden value\n"},
        SubmissionCase{"carriage_return_in_name",
                       Post{.body = "name=a%0D%0Ab&email=x&hidden1=hidden+value"}.bytes(), ok,
                       "", "a\r\nb\nhidden value\n"},
        SubmissionCase{"empty_name", Post{.body = "name=&email=x&hidden1=hidden+value"}.bytes(),
                       ok, "", "\nhidden value\n"},
        SubmissionCase{"decoded_values",
                       Post{.body = "name=Ann+Lee%21%C3%A9&email=x&hidden1=%68idden+value"}
                           .bytes(),
                       ok, "", "Ann Lee!\xC3\xA9\nhidden value\n"},
        SubmissionCase{"chunked_body",
                       Post{.body = chunked(ann_body, 5),
                            .headers = {form_type_line, "transfer-encoding: chunked"},
                            .with_length = false}
                           .bytes(),
                       ok, "", ann_lines},
        SubmissionCase{"http_1_0", Post{.body = ann_body, .version = "HTTP/1.0"}.bytes(),
                       "HTTP/1.0 200 OK", "", ann_lines}),
    case_label);

INSTANTIATE_TEST_SUITE_P(
    WrongContentType, Submission,
    ::testing::Values(
        SubmissionCase{"capital_a",
                       with_type("content-type: Application/x-www-form-urlencoded"),
                       status_415, unsupported_text, ""},
        SubmissionCase{"multipart", with_type("content-type: multipart/form-data; boundary=x"),
                       status_415, unsupported_text, ""},
        SubmissionCase{"missing", Post{.body = ann_body, .headers = {}}.bytes(), status_415,
                       unsupported_text, ""},
        SubmissionCase{"empty_value", with_type("content-type:"), status_415, unsupported_text,
                       ""},
        SubmissionCase{"one_byte_short",
                       with_type("content-type: application/x-www-form-urlencode"), status_415,
                       unsupported_text, ""},
        SubmissionCase{"byte_0x80_after_the_type",
                       with_type("content-type: application/x-www-form-urlencoded\x80"),
                       status_415, unsupported_text, ""},
        SubmissionCase{"utf8_in_parameter",
                       with_type("content-type: application/x-www-form-urlencoded; x=\xC3\xA9"),
                       status_415, unsupported_text, ""},
        SubmissionCase{"text_plain_first_of_two",
                       Post{.body = ann_body,
                            .headers = {"content-type: text/plain", form_type_line}}
                           .bytes(),
                       status_415, unsupported_text, ""}),
    case_label);

INSTANTIATE_TEST_SUITE_P(
    Undecodable, Submission,
    ::testing::Values(
        SubmissionCase{"empty_body", Post{}.bytes(), status_422,
                       undecodable_text("missing field `name`"), ""},
        SubmissionCase{"no_body_at_all", Post{.with_length = false}.bytes(), status_422,
                       undecodable_text("missing field `name`"), ""},
        SubmissionCase{"query_is_not_read", Post{.target = "/?name=a&email=b&hidden1=c"}.bytes(),
                       status_422, undecodable_text("missing field `name`"), ""},
        SubmissionCase{"missing_hidden1", Post{.body = "name=a&email=b"}.bytes(), status_422,
                       undecodable_text("missing field `hidden1`"), ""},
        SubmissionCase{"missing_email", Post{.body = "name=a&hidden1=c"}.bytes(), status_422,
                       undecodable_text("missing field `email`"), ""},
        SubmissionCase{"duplicate_name", Post{.body = "name=a&name=b&email=c&hidden1=d"}.bytes(),
                       status_422, undecodable_text("duplicate field `name`"), ""},
        SubmissionCase{"duplicate_after_complete_form",
                       Post{.body = "name=a&email=b&hidden1=c&hidden1=d"}.bytes(), status_422,
                       undecodable_text("duplicate field `hidden1`"), ""}),
    case_label);

INSTANTIATE_TEST_SUITE_P(
    UnreadableBody, Submission,
    ::testing::Values(
        SubmissionCase{"chunk_size_not_hex",
                       Post{.body = "zz\r\nname=a\r\n0\r\n\r\n",
                            .headers = {form_type_line, "transfer-encoding: chunked"},
                            .with_length = false}
                           .bytes(),
                       status_400, unreadable_text, ""},
        SubmissionCase{"chunk_size_line_without_digits",
                       Post{.body = "\r\n0\r\n\r\n",
                            .headers = {form_type_line, "transfer-encoding: chunked"},
                            .with_length = false}
                           .bytes(),
                       status_400, unreadable_text, ""}),
    case_label);

// The limit: 2,097,152 bytes of body content, counted after transfer decoding.

TEST(FormBodyLimit, BodyOfExactlyTheLimitIsAccepted) {
  ServerProcess server;
  RawClient client;
  Post post{.body = form_body_of_size(body_limit)};
  ASSERT_EQ(post.body.size(), 2'097'152u);
  ASSERT_EQ(client.send_while_reading(post.bytes()), post.bytes().size());
  expect_accepted(client.read_response());
  EXPECT_EQ(server.stdout_text(5s, "hidden value\n"), std::string(banner) + ann_lines);
}

TEST(FormBodyLimit, OneByteOverTheLimitIs413AndPrintsNothing) {
  ServerProcess server;
  RawClient client;
  client.send_while_reading(Post{.body = form_body_of_size(body_limit + 1)}.bytes());
  expect_refusal(client.read_response(), status_413, too_large_text);
  EXPECT_EQ(printed_through_marker(server), "marker\nhidden value\n");
  EXPECT_EQ(server.stderr_text(), "");
}

TEST(FormBodyLimit, ChunkedBodyOfExactlyTheLimitIsAccepted) {
  ServerProcess server;
  RawClient client;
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
  std::string head = Post{.body = body}.head();
  ASSERT_EQ(client.send_while_reading(head + body.substr(0, body_limit)),
            head.size() + body_limit);
  // Exactly the limit has arrived: the request waits for more.
  EXPECT_EQ(client.read_for(300ms), "");
  // Byte 2,097,153 crosses the limit.
  ASSERT_TRUE(client.send(body.substr(body_limit, 1)));
  expect_refusal(client.read_response(), status_413, too_large_text);
  // The body was given up unfinished, so the connection ends after the refusal.
  EXPECT_TRUE(client.peer_closed());
  EXPECT_EQ(printed_through_marker(server), "marker\nhidden value\n");
}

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
    std::string body = ann_body + std::string(100, 'x');
    client.send(Post{.body = body}.head() + ann_body);
  }  // closed before the declared length
  EXPECT_EQ(printed_through_marker(server), "marker\nhidden value\n");
  auto page = exchange("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(server.stderr_text(), "");
}

TEST(FormBodyCutShort, MalformedChunkClosesTheConnectionAfterTheRefusal) {
  ServerProcess server;
  RawClient client;
  client.send(Post{.body = "5\r\nname=Xoops\r\n",
                   .headers = {form_type_line, "transfer-encoding: chunked"},
                   .with_length = false}
                  .bytes());
  expect_refusal(client.read_response(), status_400, unreadable_text);
  EXPECT_TRUE(client.peer_closed());
  EXPECT_EQ(printed_through_marker(server), "marker\nhidden value\n");
}

// Persistence around submissions.

TEST(FormConnection, SubmissionsShareAPersistentConnection) {
  ServerProcess server;
  RawClient client;
  for (std::string name : {"one", "two", "three"}) {
    client.send(Post{.body = "name=" + name + "&email=x&hidden1=hidden+value"}.bytes());
    expect_accepted(client.read_response());
  }
  EXPECT_EQ(server.stdout_lines(7),
            std::string(banner) + "one\nhidden value\ntwo\nhidden value\nthree\nhidden value\n");
}

TEST(FormConnection, PipelinedSubmissionsAreAnsweredInOrder) {
  ServerProcess server;
  RawClient client;
  client.send(Post{.body = "name=first&email=x&hidden1=h1"}.bytes() +
              Post{.body = "name=a&email=b"}.bytes() +
              Post{.body = "name=last&email=x&hidden1=h3"}.bytes());
  expect_accepted(client.read_response());
  expect_refusal(client.read_response(), status_422, undecodable_text("missing field `hidden1`"));
  expect_accepted(client.read_response());
  EXPECT_EQ(server.stdout_lines(5), std::string(banner) + "first\nh1\nlast\nh3\n");
}

// "expect: 100-continue".

const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";

TEST(FormExpectContinue, InterimResponseComesBeforeTheBodyIsSent) {
  ServerProcess server;
  RawClient client;
  Post post{.body = ann_body, .headers = {form_type_line, "expect: 100-continue"}};
  client.send(post.head());
  EXPECT_EQ(client.read_exactly(interim.size(), 2s), interim);
  EXPECT_EQ(client.read_for(200ms), "");  // nothing final before the body
  client.send(post.body);
  expect_accepted(client.read_response());
  EXPECT_EQ(server.stdout_lines(3), std::string(banner) + ann_lines);
}

TEST(FormExpectContinue, ExpectValueIsComparedWithoutCase) {
  ServerProcess server;
  RawClient client;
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
  client.send(Post{.body = ann_body}.bytes());
  expect_accepted(client.read_response());
  EXPECT_EQ(server.stdout_lines(3), std::string(banner) + ann_lines);
}

TEST(FormExpectContinue, EmptyBodyGetsNoInterim) {
  ServerProcess server;
  RawClient client;
  client.send(Post{.headers = {form_type_line, "expect: 100-continue"}}.bytes());
  expect_refusal(client.read_response(2s), status_422, undecodable_text("missing field `name`"));
}

TEST(FormExpectContinue, Http10GetsNoInterim) {
  ServerProcess server;
  RawClient client;
  Post post{.body = ann_body,
            .headers = {form_type_line, "expect: 100-continue"},
            .version = "HTTP/1.0"};
  client.send(post.head());
  EXPECT_EQ(client.read_for(300ms), "");
  client.send(post.body);
  expect_accepted(client.read_response(), "HTTP/1.0 200 OK");
  EXPECT_TRUE(client.peer_closed());
  EXPECT_EQ(server.stdout_lines(3), std::string(banner) + ann_lines);
}

}  // namespace
}  // namespace kestrel::testing
