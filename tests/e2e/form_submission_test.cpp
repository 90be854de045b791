// POST / end to end: which submissions are accepted and printed, which are refused and how, and
// submissions that share a connection.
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
  // Becomes the last part of the test name through case_label, so it must be unique within its
  // suite and use only letters, digits and underscores, as GoogleTest requires.
  std::string label;
  std::string request;
  std::string status_line;
  // Empty also selects the check: the test then calls expect_accepted instead of expect_refusal.
  std::string text;
  // Holds neither the banner nor the marker's own lines, which the test appends itself.
  std::string printed;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SubmissionCase. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const SubmissionCase& c, std::ostream* out) {
  *out << c.label;
}

class Submission : public ::testing::TestWithParam<SubmissionCase> {};

// Each case starts its own server, so the output compared at the end can come only from this
// request and the marker. The response is read before the marker is used, which keeps the case's
// lines ahead of the marker's.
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
  // The marker's lines bound the comparison. A refused case has an empty `printed`, so the
  // expected text is just "marker\nhidden value\n", and a line printed by mistake makes the
  // strings differ without a wait for silence.
  EXPECT_EQ(printed_through_marker(server), c.printed + "marker\nhidden value\n");
  EXPECT_EQ(server.stderr_text(), "");
}

// Gives names such as Accepted/Submission.AnswersAndPrintsExactly/valid in place of the default
// running index.
std::string case_label(const ::testing::TestParamInfo<SubmissionCase>& param) {
  return param.param.label;
}

// The http_1_0 case can't use this and builds its own line, because there the version is passed
// explicitly.
const std::string ok = status_line(200);

// `type_line` is a whole header line, name included, so cases can vary the capitals of the name
// and the spaces around the value. It replaces the header list, leaving no second content type to
// influence the result.
std::string with_type(std::string type_line, std::string body = ann_body) {
  return Post{.body = std::move(body), .headers = {std::move(type_line)}}.bytes();
}

// The type needs to match only as a prefix: a parameter, a tab or even a stray "X" may follow it.
// With two content-type headers the first decides. Values are printed decoded: "+" becomes a
// space, %21 "!", %C3%A9 the two UTF-8 bytes, and %0A a real line feed, so "line1%0Aline2" takes
// two output lines. An empty name still prints its empty line.
INSTANTIATE_TEST_SUITE_P(
    Accepted, Submission,
    ::testing::Values(
        SubmissionCase{"valid", Post{.body = ann_body}.bytes(), ok, "", ann_lines},
        SubmissionCase{
            "email_never_printed",
            Post{.body = "name=Ann&email=ann%40example.org&hidden1=hidden+value"}.bytes(), ok, "",
            ann_lines},
        SubmissionCase{"charset_parameter",
                       with_type("content-type: application/x-www-form-urlencoded; charset=UTF-8"),
                       ok, "", ann_lines},
        SubmissionCase{"tab_in_parameter",
                       with_type("content-type: application/x-www-form-urlencoded;\tcharset=x"), ok,
                       "", ann_lines},
        SubmissionCase{"anything_after_the_type",
                       with_type("content-type: application/x-www-form-urlencodedX"), ok, "",
                       ann_lines},
        SubmissionCase{"spaces_around_the_value",
                       with_type("content-type:   application/x-www-form-urlencoded  "), ok, "",
                       ann_lines},
        SubmissionCase{
            "form_type_first_of_two",
            Post{.body = ann_body, .headers = {form_type_line, "content-type: text/plain"}}.bytes(),
            ok, "", ann_lines},
        SubmissionCase{"header_name_in_capitals",
                       with_type("Content-Type: application/x-www-form-urlencoded"), ok, "",
                       ann_lines},
        SubmissionCase{"encoded_line_feed_in_name",
                       Post{.body = "name=line1%0Aline2&email=x&hidden1=hidden+value"}.bytes(), ok,
                       "", "line1\nline2\nhidden value\n"},
        SubmissionCase{"carriage_return_in_name",
                       Post{.body = "name=a%0D%0Ab&email=x&hidden1=hidden+value"}.bytes(), ok, "",
                       "a\r\nb\nhidden value\n"},
        SubmissionCase{"empty_name", Post{.body = "name=&email=x&hidden1=hidden+value"}.bytes(), ok,
                       "", "\nhidden value\n"},
        SubmissionCase{"decoded_values",
                       Post{.body = "name=Ann+Lee%21%C3%A9&email=x&hidden1=%68idden+value"}.bytes(),
                       ok, "", "Ann Lee!\xC3\xA9\nhidden value\n"},
        SubmissionCase{"chunked_body",
                       Post{.body = chunked(ann_body, 5),
                            .headers = {form_type_line, "transfer-encoding: chunked"},
                            .with_length = false}
                           .bytes(),
                       ok, "", ann_lines},
        SubmissionCase{"http_1_0", Post{.body = ann_body, .version = "HTTP/1.0"}.bytes(),
                       status_line(200, "HTTP/1.0"), "", ann_lines}),
    case_label);

// These cases send the body that the accepted ones use, so the content type alone causes the 415.
// The value is compared with case, unlike the header name. Bytes from 0x80 up are refused even
// after a complete type, where a plain "X" is accepted.
INSTANTIATE_TEST_SUITE_P(
    WrongContentType, Submission,
    ::testing::Values(
        SubmissionCase{"capital_a", with_type("content-type: Application/x-www-form-urlencoded"),
                       status_415, unsupported_text, ""},
        SubmissionCase{"multipart", with_type("content-type: multipart/form-data; boundary=x"),
                       status_415, unsupported_text, ""},
        SubmissionCase{"missing", Post{.body = ann_body, .headers = {}}.bytes(), status_415,
                       unsupported_text, ""},
        SubmissionCase{"empty_value", with_type("content-type:"), status_415, unsupported_text, ""},
        SubmissionCase{"one_byte_short",
                       with_type("content-type: application/x-www-form-urlencode"), status_415,
                       unsupported_text, ""},
        SubmissionCase{"byte_0x80_after_the_type",
                       with_type("content-type: application/x-www-form-urlencoded\x80"), status_415,
                       unsupported_text, ""},
        SubmissionCase{"utf8_in_parameter",
                       with_type("content-type: application/x-www-form-urlencoded; x=\xC3\xA9"),
                       status_415, unsupported_text, ""},
        SubmissionCase{
            "text_plain_first_of_two",
            Post{.body = ann_body, .headers = {"content-type: text/plain", form_type_line}}.bytes(),
            status_415, unsupported_text, ""}),
    case_label);

// The content type is right here, so decoding is reached and its message names the field. With all
// fields absent, `name` is the one reported. Fields in the query don't count, and a repeat is
// refused even when the form was already complete before it.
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

// Broken chunk framing gives 400 before any field is looked at; otherwise "name=a" would lead to a
// 422 for a missing field. A size line without digits isn't read as size zero.
INSTANTIATE_TEST_SUITE_P(
    UnreadableBody, Submission,
    ::testing::Values(SubmissionCase{"chunk_size_not_hex",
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

// Persistence around submissions.

TEST(FormConnection, SubmissionsShareAPersistentConnection) {
  ServerProcess server;
  RawClient client;
  // Each answer is read before the next request goes out, so a server that closed after an answer
  // would fail the following round.
  for (std::string name : {"one", "two", "three"}) {
    client.send(Post{.body = "name=" + name + "&email=x&hidden1=hidden+value"}.bytes());
    expect_accepted(client.read_response());
  }
  // Seven lines: one for the banner and two for each of the three submissions.
  EXPECT_EQ(server.stdout_lines(7),
            std::string(banner) + "one\nhidden value\ntwo\nhidden value\nthree\nhidden value\n");
}

// All three requests leave in one send, so the server must find where each body ends and keep the
// bytes that follow. The refused one in the middle must not close the connection or lose the
// third.
TEST(FormConnection, PipelinedSubmissionsAreAnsweredInOrder) {
  ServerProcess server;
  RawClient client;
  client.send(Post{.body = "name=first&email=x&hidden1=h1"}.bytes() +
              Post{.body = "name=a&email=b"}.bytes() +
              Post{.body = "name=last&email=x&hidden1=h3"}.bytes());
  expect_accepted(client.read_response());
  expect_refusal(client.read_response(), status_422, undecodable_text("missing field `hidden1`"));
  expect_accepted(client.read_response());
  // Five lines: the banner and two for each accepted submission, as the refused one prints
  // nothing.
  EXPECT_EQ(server.stdout_lines(5), std::string(banner) + "first\nh1\nlast\nh3\n");
}

}  // namespace
}  // namespace kestrel::testing
