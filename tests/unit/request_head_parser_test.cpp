/*
 * Tests the parsing of HTTP/1 request heads, both by the one-shot parse_request_head and by
 * RequestHeadParser, which is given all bytes received so far at each call. Tables of inputs drive
 * the parameterized tests, while single tests cover views, limits, pipelining, reset and cost. The
 * one-shot answer serves as the reference: the resumable parser is compared with it at each
 * prefix, split or piece, and finish_answer derives from it what finish() must return. A parsed
 * head holds views into the buffer of its call, so the tests move buffers between calls and check
 * where the views point. The stream operators make failed cases readable.
 */
#include "http/request_head_parser.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "printable_bytes.hpp"

namespace kestrel {

// GoogleTest finds this operator through the namespace of its argument and uses it to print a
// status by name in failure messages. The switch has no default, so a compiler that warns about
// unhandled enumerators can report a newly added status.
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
  // Reached only by a value that matches no case above.
  return os << "?";
}

namespace {

using namespace std::string_literals;
using Status = HeadParseStatus;

// The full connection preface is 24 bytes long. finish_answer and the margin of the look-back test
// both depend on its layout.
constexpr const char* preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct HeadCase {
  std::string input;
  Status status;
};

// Prints a table row when its test fails. The input passes through printable_bytes because rows
// contain control bytes, NULs and bytes above 0x7F.
std::ostream& operator<<(std::ostream& os, const HeadCase& c) {
  os << '"' << testing::printable_bytes(c.input);
  return os << "\" -> " << c.status;
}

// For tests that need only the status and the consumed count. The head dies on return, so nothing
// can read its views after the buffer has gone.
HeadParseResult parse(std::string_view buffer) {
  RequestHead head;
  return parse_request_head(buffer, head);
}

// Compares addresses, not text, so a part with the right characters in some other storage does not
// pass. An empty part may sit right at the end of the buffer.
bool inside(std::string_view part, std::string_view buffer) {
  return part.data() >= buffer.data() && part.data() + part.size() <= buffer.data() + buffer.size();
}

// Compares the consumed count for each status, not just for complete, so the two parsers must also
// agree on it when a head is refused or unfinished.
void expect_same_result(const HeadParseResult& actual, const HeadParseResult& expected) {
  EXPECT_EQ(actual.status, expected.status);
  EXPECT_EQ(actual.consumed, expected.consumed);
}

// Where `part` begins in `buffer`, after checking that it lies inside it.
std::ptrdiff_t offset_in(std::string_view part, std::string_view buffer) {
  EXPECT_TRUE(inside(part, buffer)) << testing::printable_bytes(part);
  return part.data() - buffer.data();
}

// Both heads hold the same parts at the same places of their own buffers.
void expect_same_head(const RequestHead& actual, std::string_view actual_buffer,
                      const RequestHead& expected, std::string_view expected_buffer) {
  // Equal text is not enough, since the same characters may occur twice in a head. The offsets are
  // compared because the two buffers may lie at different addresses.
  const auto expect_same_part = [&](std::string_view a, std::string_view e) {
    EXPECT_EQ(a, e);
    EXPECT_EQ(offset_in(a, actual_buffer), offset_in(e, expected_buffer));
  };
  expect_same_part(actual.method, expected.method);
  expect_same_part(actual.raw_target, expected.raw_target);
  EXPECT_EQ(actual.target.form, expected.target.form);
  // Path and query are compared by text alone here; the offset check is applied to the raw target
  // they are derived from.
  EXPECT_EQ(actual.target.path, expected.target.path);
  EXPECT_EQ(actual.target.query, expected.target.query);
  EXPECT_EQ(actual.version, expected.version);
  // A fatal check, since the loop below indexes both header arrays by one count. It leaves only
  // this helper: the calling test runs on.
  ASSERT_EQ(actual.header_count, expected.header_count);
  for (std::size_t i = 0; i < actual.header_count; ++i) {
    expect_same_part(actual.headers[i].name, expected.headers[i].name);
    expect_same_part(actual.headers[i].value, expected.headers[i].value);
  }
}

// The answer finish() owes for `buffer`: the one-shot answer, except that bytes which are only
// the start of the HTTP/2 preface are read as an HTTP/1 head, which is refused at the '2' of its
// version (its 12th byte) and is incomplete before it.
HeadParseResult finish_answer(std::string_view buffer) {
  // A decided answer does not change when the peer closes, so only an incomplete one needs the
  // closer look below.
  const HeadParseResult whole = parse(buffer);
  if (whole.status != Status::incomplete) return whole;
  std::string_view rest = buffer;
  // Skips the empty lines allowed before a request line, as LF or CR LF. A lone CR stays in place,
  // because it is only half a line end.
  while (!rest.empty() && (rest.front() == '\n' || rest.substr(0, 2) == "\r\n")) {
    rest.remove_prefix(rest.front() == '\n' ? 1 : 2);
  }
  // substr stops at the end of the preface, so a rest longer than 24 bytes compares unequal. An
  // empty rest would match, which is why the next line tests for it.
  const bool preface_start = std::string_view(preface).substr(0, rest.size()) == rest;
  // For example, "PRI * HTTP/" has 11 bytes and stays incomplete, whereas "PRI * HTTP/2" has 12
  // and is refused.
  if (!rest.empty() && preface_start && rest.size() >= 12) return {Status::bad_request};
  return whole;
}

// Each row is run whole, at each prefix and at each split, so a status given here must also hold
// for any prefix the parser already decides. Rows with an embedded NUL need the s suffix: without
// it the string would be built from a C string and end at the NUL.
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

// Carries no state; it ties the HeadCase rows to the tests below, each of which builds its own
// parsers.
class HeadStatus : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadStatus, WholeBuffer) {
  EXPECT_EQ(parse(GetParam().input).status, GetParam().status);
}

// The head is parsed again from the start whenever bytes arrive. Whatever the split, every
// prefix must be incomplete or already give the final answer, and once decided it stays so.
// The resumable parser, fed one byte more at each call in a buffer that moves every time, answers
// each call as the one-shot parse answers that prefix, and finish() at any point answers as the
// peer closing there would be answered.
TEST_P(HeadStatus, EveryPrefixAgrees) {
  const std::string& input = GetParam().input;
  const HeadParseResult whole = parse(input);
  // Turns true at the first prefix with an answer other than incomplete. From then on a return to
  // incomplete, or a change to another status, fails the test.
  bool decided = false;
  RequestHeadParser parser;
  std::string copies[2];  // the buffer of each call is the other one
  for (std::size_t k = 0; k <= input.size(); ++k) {
    SCOPED_TRACE("prefix of " + std::to_string(k) + " bytes");
    // Both strings stay alive, so two successive calls never share storage. At k = 5 the bytes go
    // into copies[1] while copies[0] still holds the 4 bytes of the call before.
    const std::string& moved = copies[k % 2].assign(input, 0, k);
    RequestHead prefix_head;
    const HeadParseResult r = parse_request_head(moved, prefix_head);
    if (decided) {
      EXPECT_EQ(r.status, whole.status);
    } else if (r.status != Status::incomplete) {
      decided = true;
      EXPECT_EQ(r.status, whole.status);
    }
    // Bytes after the head must not raise the count. With two pipelined 18-byte heads, the
    // prefixes of 18 to 36 bytes all report 18 consumed.
    if (r.status == Status::complete) {
      EXPECT_EQ(r.consumed, whole.consumed);
    }

    // finish() runs on a copy, so the original parser can go on as if the peer were still sending.
    // The copy has seen only k - 1 bytes, which means finish() also has to take in the newest byte
    // itself.
    RequestHeadParser finishing = parser;
    RequestHead finished_head;
    expect_same_result(finishing.finish(moved, finished_head), finish_answer(moved));

    RequestHead resumed_head;
    const HeadParseResult resumed = parser.parse(moved, resumed_head);
    expect_same_result(resumed, r);
    if (resumed.status == Status::complete) {
      // Both heads view the same buffer here, so equal offsets mean the very same bytes.
      expect_same_head(resumed_head, moved, prefix_head, moved);
      expect_same_head(finished_head, moved, prefix_head, moved);
    }
  }
  if (whole.status == Status::complete) {
    // One byte less than the consumed count must leave the head unfinished, which shows that the
    // count ends exactly at the head's last byte.
    EXPECT_EQ(parse(std::string_view(input).substr(0, whole.consumed - 1)).status,
              Status::incomplete);
  }
}

// Split once at every point, the input gets the one-shot answer for the first piece, then the one
// for the whole, with the same views.
TEST_P(HeadStatus, ResumableAgreesAtEverySplit) {
  const std::string& input = GetParam().input;
  RequestHead expected_head;
  const HeadParseResult expected = parse_request_head(input, expected_head);
  // Both ends are included: at k = 0 the first call gets an empty buffer, and at k = input.size()
  // the second call brings no new byte, only a new address.
  for (std::size_t k = 0; k <= input.size(); ++k) {
    SCOPED_TRACE("split after " + std::to_string(k) + " bytes");
    RequestHeadParser parser;
    RequestHead head;
    const std::string first = input.substr(0, k);
    expect_same_result(parser.parse(first, head), parse(first));
    const std::string all = input;  // elsewhere in memory
    const HeadParseResult r = parser.parse(all, head);
    expect_same_result(r, expected);
    // The heads view different strings, so each is measured against its own buffer.
    if (r.status == Status::complete) expect_same_head(head, all, expected_head, input);

    // A second parser is needed because the first has already been given the whole input. This one
    // sees only the first piece before finish() gets everything.
    RequestHeadParser finishing;
    RequestHead finished_head;
    (void)finishing.parse(first, finished_head);
    expect_same_result(finishing.finish(input, finished_head), finish_answer(input));
  }
}

// Tests are named by row index, as in Table/HeadStatus.WholeBuffer/0, so a row inserted in the
// middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Table, HeadStatus, ::testing::ValuesIn(head_cases()));

// Bytes already received are judged at once: a bad byte is refused before the head ends.
TEST(RequestHeadParser, RefusesBadBytesBeforeTheHeadEnds) {
  // None of these inputs contains the blank line that ends a head, so a parser that waited for it
  // would answer incomplete. Compare "\r\r", refused here, with the single "\r" of head_cases,
  // which may still become a line end.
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

TEST(RequestHeadParser, FillsTheHeadWithViewsIntoTheBuffer) {
  const std::string buffer =
      "\r\nPOST /form?x=1#top HTTP/1.0\r\nHost: example\r\nX-Empty:\r\n"
      "x-pad: \t a \t b \t\r\n\r\nBODY";
  RequestHead head;
  const HeadParseResult r = parse_request_head(buffer, head);
  ASSERT_EQ(r.status, Status::complete);
  // The 4 bytes left over are "BODY"; the empty line in front of the request line is part of the
  // consumed count.
  EXPECT_EQ(r.consumed, buffer.size() - 4);
  EXPECT_EQ(head.method, "POST");
  // The raw target keeps the fragment, while the split target drops it: "/form?x=1#top" gives the
  // path "/form" and the query "x=1".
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
  // Spaces and tabs are trimmed from both ends of a value but kept inside it.
  EXPECT_EQ(head.headers[2].value, "a \t b");
  for (std::string_view part :
       {head.method, head.raw_target, head.target.path, head.target.query, head.headers[0].name,
        head.headers[0].value, head.headers[2].name, head.headers[2].value}) {
    EXPECT_TRUE(inside(part, buffer)) << part;
  }

  // The header was sent as "Host", so finding it as "host" shows that lookup ignores case. The
  // assertion comes first because the next line dereferences the result.
  ASSERT_NE(head.find("host"), nullptr);
  EXPECT_EQ(head.find("host")->value, "example");
  // Comparing addresses shows that find returns the stored entry itself, which is usable only as
  // long as the head.
  EXPECT_EQ(head.find("x-pad"), &head.headers[2]);
  EXPECT_EQ(head.find("content-length"), nullptr);
}

// One head is reused for both parses. The second has no header lines, so the count must fall from
// 2 to 0 and find must not reach the entry left by "A".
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
  // "GET /a HTTP/1.1" is 15 bytes and its two line ends add 4.
  EXPECT_EQ(first.consumed, 19u);
  EXPECT_EQ(head.target.path, "/a");
  const HeadParseResult second = parse_request_head(std::string_view(buffer).substr(19), head);
  ASSERT_EQ(second.status, Status::complete);
  // The second count includes the 2-byte empty line between the heads: 2 + 16 + 4 = 22 bytes. A
  // caller can therefore advance by consumed without skipping line ends itself.
  EXPECT_EQ(second.consumed, buffer.size() - 19);
  EXPECT_EQ(head.method, "HEAD");
  EXPECT_EQ(head.target.path, "/b");
}

// Leaves out the final blank line, so a caller can end the head, go on with another line or stop
// in between.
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
  // After a hundred lines a CR may be the start of the closing blank line, so it must not yet
  // count as another header.
  EXPECT_EQ(parse(head_with_headers(100) + "\r").status, Status::incomplete);
}

// The length includes the leading slash and must be at least 1, or length - 1 wraps around. The
// default tail is the blank line that completes the head; an empty tail leaves it open for more
// header lines.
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
  // The space before the colon makes the header line malformed, and that outranks the overlong
  // target.
  EXPECT_EQ(parse(head_with_target_of(max_target_bytes + 1, "X : y\r\n\r\n")).status,
            Status::bad_request);
}

// Pads the header value so that the head has exactly the given size. The start takes 19 bytes and
// the end 4, so a complete head of 30 bytes gets 7 times 'v'. A size below 23, or 19 when not
// complete, would wrap the subtraction.
std::string head_of_size(std::size_t size, bool complete) {
  const std::string start = "GET / HTTP/1.1\r\nX: ";
  const std::string end = complete ? "\r\n\r\n" : "";
  return start + std::string(size - start.size() - end.size(), 'v') + end;
}

TEST(RequestHeadParser, HeadSizeLimit) {
  EXPECT_EQ(parse(head_of_size(max_head_bytes - 1, false)).status, Status::incomplete);
  // With max_head_bytes received and no end in sight, the head could only end beyond the limit, so
  // it is refused without waiting.
  EXPECT_EQ(parse(head_of_size(max_head_bytes, false)).status, Status::fields_too_large);
  EXPECT_EQ(parse(head_of_size(max_head_bytes + 10, false)).status, Status::fields_too_large);
  // Line feeds alone never start a request line, yet they use up the same limit.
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

// A head fed to the resumable parser in pieces, and its answer after each piece.
struct PiecesCase {
  std::vector<std::string> pieces;
  std::vector<Status> answers;
};

std::ostream& operator<<(std::ostream& os, const PiecesCase& c) {
  for (std::size_t i = 0; i < c.pieces.size(); ++i) {
    os << '"' << testing::printable_bytes(c.pieces[i], 80) << "\" -> " << c.answers[i] << "; ";
  }
  return os;
}

// Each answer belongs to all the bytes received so far, not to its piece alone. Once a row reaches
// a decided status, later pieces have to repeat it.
std::vector<PiecesCase> pieces_cases() {
  const std::string hundred_lines = head_with_headers(100);
  // The empty tail keeps the head open, so the rows can add good or bad header lines before the
  // target is measured.
  const std::string long_target = head_with_target_of(max_target_bytes + 1, "");
  return {
      // The bytes that prove the head wrong are refused at once, whatever follows.
      {{"GET / HTT", "P/2"}, {Status::incomplete, Status::bad_request}},
      {{"GET / HTTP/1.", "2"}, {Status::incomplete, Status::bad_request}},
      {{"GET / HTTP/2", "\r\n\r\n"}, {Status::bad_request, Status::bad_request}},
      {{"GE", "(T / HTTP/1.1\r\n\r\n"}, {Status::incomplete, Status::bad_request}},
      {{"GET", "\t"}, {Status::incomplete, Status::bad_request}},
      {{"GET /a", "<"}, {Status::incomplete, Status::bad_request}},
      {{"GET /a", " HTTP/1.1\r", "X"},
       {Status::incomplete, Status::incomplete, Status::bad_request}},
      {{"GET / HTTP/1.1\r\nHo", "st : a"}, {Status::incomplete, Status::bad_request}},
      {{"GET / HTTP/1.1\r\nX: a", "\x01"}, {Status::incomplete, Status::bad_request}},
      {{"GET / HTTP/1.1\r\nX: a\r\n", " b"}, {Status::incomplete, Status::bad_request}},
      {{"GET / HTTP/1.1\r\n\r", "X"}, {Status::incomplete, Status::bad_request}},
      {{"\r", "\r"}, {Status::incomplete, Status::bad_request}},
      {{hundred_lines, "X"}, {Status::incomplete, Status::fields_too_large}},
      {{hundred_lines, "\r", "\n"}, {Status::incomplete, Status::incomplete, Status::complete}},
      // A long target is measured once the head is complete.
      {{long_target, "X: y\r\n", "\r\n"},
       {Status::incomplete, Status::incomplete, Status::uri_too_long}},
      {{long_target, "X : y\r\n"}, {Status::incomplete, Status::bad_request}},

      // Empty lines before the request line, a line end split between reads.
      {{"\r", "\n", "\n\r", "\nGET / HTTP/1.1\r", "\n\r", "\n"},
       {Status::incomplete, Status::incomplete, Status::incomplete, Status::incomplete,
        Status::incomplete, Status::complete}},

      // The HTTP/2 preface: undecided while the bytes are its proper prefix.
      {{"PRI * HTTP/2", ".0\r\n\r\nSM\r\n\r\n"}, {Status::incomplete, Status::http2_preface}},
      {{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r", "\n"}, {Status::incomplete, Status::http2_preface}},
      {{"\r\n", "PRI * HTTP/2.0\r\n", "\r\nSM\r\n\r\n\0\0"s},
       {Status::incomplete, Status::incomplete, Status::http2_preface}},
      {{"PRI * HTTP/2.0\r\n\r\nS", "X"}, {Status::incomplete, Status::bad_request}},
      {{"PRI * HTTP/2.0\r\n", "\r\nXY"}, {Status::incomplete, Status::bad_request}},
      {{"P", "RI", " * HTTP/1.1\r\n\r\n"},
       {Status::incomplete, Status::incomplete, Status::complete}},
      {{"PRI * HTTP/1", ".1\r\n", "\r\n"},
       {Status::incomplete, Status::incomplete, Status::complete}},
      {{"PO", "ST / HTTP/1.0\r\n\r\n"}, {Status::incomplete, Status::complete}},
      {{"PRI", " *", "\t"}, {Status::incomplete, Status::incomplete, Status::bad_request}},
  };
}

class HeadPieces : public ::testing::TestWithParam<PiecesCase> {};

TEST_P(HeadPieces, AnswersAfterEachPiece) {
  const PiecesCase& c = GetParam();
  ASSERT_EQ(c.pieces.size(), c.answers.size());
  RequestHeadParser parser;
  std::string received;
  for (std::size_t i = 0; i < c.pieces.size(); ++i) {
    SCOPED_TRACE("after piece " + std::to_string(i));
    // Appending may move the string to new storage, so the parser has to work from the buffer of
    // the current call and not from an earlier address.
    received += c.pieces[i];
    RequestHead head;
    const HeadParseResult r = parser.parse(received, head);
    EXPECT_EQ(r.status, c.answers[i]);
    // Checks the table against the one-shot parser too, so a wrong row cannot pass just because
    // the resumable parser shares its mistake.
    expect_same_result(r, parse(received));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HeadPieces, ::testing::ValuesIn(pieces_cases()));

// The status is the one finish() returns, which can differ from that of parse: "PRI *
// HTTP/2.0\r\n\r\nSM\r\n\r" is incomplete in head_cases but bad_request in finish_cases.
struct FinishCase {
  std::string input;
  Status status;
};

std::ostream& operator<<(std::ostream& os, const FinishCase& c) {
  return os << '"' << testing::printable_bytes(c.input) << "\" -> " << c.status;
}

// finish() answers for a peer that has closed its sending side after the input.
std::vector<FinishCase> finish_cases() {
  return {
      {"", Status::incomplete},
      {"\r\n\n", Status::incomplete},
      {"\r", Status::incomplete},
      {"GET / HTTP/1.1\r\nHost: a\r\n", Status::incomplete},
      {"GET / HTTP/1.1\r\n\r\n", Status::complete},
      {"GET / HTTP/2", Status::bad_request},
      {preface, Status::http2_preface},
      {preface + "more"s, Status::http2_preface},
      // The start of the preface is read as an HTTP/1 head.
      {"P", Status::incomplete},
      {"PRI * HTTP/", Status::incomplete},
      {"PRI * HTTP/2", Status::bad_request},
      {"PRI * HTTP/2.0\r\n\r\n", Status::bad_request},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r", Status::bad_request},
      {"\r\nPRI * HTTP/2.0", Status::bad_request},
      {"PRI * HTTP/1.1\r\n", Status::incomplete},
  };
}

class HeadFinish : public ::testing::TestWithParam<FinishCase> {};

// finish() must also work as the first call on a new parser.
TEST_P(HeadFinish, WholeBuffer) {
  RequestHeadParser parser;
  RequestHead head;
  EXPECT_EQ(parser.finish(GetParam().input, head).status, GetParam().status);
}

// finish() is given the whole buffer, not just the bytes after the prefix. At k = input.size() it
// has no new bytes, yet it must still turn an unfinished preface into a refusal.
TEST_P(HeadFinish, AfterEveryPrefix) {
  const std::string& input = GetParam().input;
  for (std::size_t k = 0; k <= input.size(); ++k) {
    SCOPED_TRACE("prefix of " + std::to_string(k) + " bytes parsed first");
    RequestHeadParser parser;
    RequestHead head;
    (void)parser.parse(std::string_view(input).substr(0, k), head);
    EXPECT_EQ(parser.finish(input, head).status, GetParam().status);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HeadFinish, ::testing::ValuesIn(finish_cases()));

TEST(RequestHeadParser, FillsTheViewsFromTheLastBuffer) {
  const std::string input =
      "\r\nPOST /form?x=1 HTTP/1.0\r\nHost: example\r\nX-Pad:  a b \r\n\r\nBODY";
  RequestHeadParser parser;
  RequestHead head;
  std::vector<std::string> buffers;  // each call sees its bytes at a new place
  // The cuts fall at awkward places: between the CR and LF of the empty line, within the target,
  // within the name "Host" and within the name "X-Pad".
  for (std::size_t k : {std::size_t{1}, std::size_t{9}, std::size_t{30}, std::size_t{44}}) {
    buffers.push_back(input.substr(0, k));
    ASSERT_EQ(parser.parse(buffers.back(), head).status, Status::incomplete);
  }
  const std::string last = input;
  const HeadParseResult r = parser.parse(last, head);
  ASSERT_EQ(r.status, Status::complete);
  EXPECT_EQ(r.consumed, input.size() - 4);
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target.path, "/form");
  EXPECT_EQ(head.target.query, "x=1");
  EXPECT_EQ(head.version, HttpVersion::http10);
  ASSERT_EQ(head.header_count, 2u);
  EXPECT_EQ(head.headers[1].name, "X-Pad");
  EXPECT_EQ(head.headers[1].value, "a b");
  // The earlier buffers hold the same leading text, so only the addresses show that the views were
  // taken from the last call.
  for (std::string_view part :
       {head.method, head.raw_target, head.target.path, head.target.query, head.headers[0].name,
        head.headers[0].value, head.headers[1].name, head.headers[1].value}) {
    EXPECT_TRUE(inside(part, last)) << part;
  }
}

TEST(RequestHeadParser, RepeatsItsAnswerUntilReset) {
  RequestHeadParser parser;
  RequestHead head;
  ASSERT_EQ(parser.parse("GET / HTTP/2", head).status, Status::bad_request);
  EXPECT_EQ(parser.parse("GET / HTTP/2.0\r\n\r\n", head).status, Status::bad_request);
  EXPECT_EQ(parser.finish("GET / HTTP/2.0\r\n\r\n", head).status, Status::bad_request);

  parser.reset();
  const std::string buffer = "GET /a HTTP/1.1\r\n\r\n\r\nHEAD /b HTTP/1.0\r\nX: y\r\n\r\n";
  // The substring is a temporary that is gone after this statement, so the next call can rely on
  // positions only, not on pointers into it.
  HeadParseResult first = parser.parse(buffer.substr(0, 10), head);
  ASSERT_EQ(first.status, Status::incomplete);
  first = parser.parse(buffer, head);
  ASSERT_EQ(first.status, Status::complete);
  EXPECT_EQ(first.consumed, 19u);
  const std::string moved = buffer;
  // A fresh head shows that a repeated answer also fills the head again, with views into the
  // buffer just passed.
  RequestHead again;
  expect_same_result(parser.parse(moved, again), first);
  EXPECT_EQ(again.target.path, "/a");
  EXPECT_TRUE(inside(again.method, moved));

  // The next head starts where this one ended.
  parser.reset();
  // The view starts at the empty line before HEAD and borrows from buffer, which must stay alive
  // while head is read.
  const std::string_view rest = std::string_view(buffer).substr(first.consumed);
  const HeadParseResult second = parser.parse(rest, head);
  ASSERT_EQ(second.status, Status::complete);
  EXPECT_EQ(second.consumed, rest.size());
  EXPECT_EQ(head.method, "HEAD");
  ASSERT_EQ(head.header_count, 1u);
  EXPECT_EQ(head.headers[0].value, "y");
}

// The first buffer has 23 bytes, so each shorter one cannot be its continuation. The parser must
// begin again at byte 0: "(" is then a bad method, and the 18-byte request is complete with the
// target "/".
TEST(RequestHeadParser, AShorterBufferStartsTheHeadOver) {
  RequestHeadParser parser;
  RequestHead head;
  ASSERT_EQ(parser.parse("GET /abc HTTP/1.1\r\nX: y", head).status, Status::incomplete);
  EXPECT_EQ(parser.parse("(", head).status, Status::bad_request);
  // Needed because the refusal above would otherwise be repeated; starting over on a shorter
  // buffer is shown here only for an undecided head.
  parser.reset();
  ASSERT_EQ(parser.parse("GET /abc HTTP/1.1\r\nX: y", head).status, Status::incomplete);
  EXPECT_EQ(parser.parse("GET / HTTP/1.1\r\n\r\n", head).status, Status::complete);
  EXPECT_EQ(head.raw_target, "/");
}

// This size leaves no room for received bytes or a table of header positions, which fits an
// interface where the caller keeps the bytes and passes all of them each time.
TEST(RequestHeadParser, IsSmall) {
  EXPECT_LE(sizeof(RequestHeadParser), 16u);
}

// Feeds `input` one byte more at each call, and after each call overwrites the byte `margin`
// bytes behind the end with a NUL, which no part of a head may hold: a parser that looked at
// those bytes again would refuse the head. Returns the answer to the last call.
HeadParseResult feed_bytewise_spoiling_behind(std::string input, std::size_t margin) {
  RequestHeadParser parser;
  RequestHead head;
  // An empty input never enters the loop and returns this value.
  HeadParseResult r{Status::incomplete};
  for (std::size_t k = 1; k <= input.size(); ++k) {
    r = parser.parse(std::string_view(input).substr(0, k), head);
    // Inputs must stay undecided to their last byte. ADD_FAILURE does not end the function, hence
    // the return.
    if (r.status != Status::incomplete) {
      ADD_FAILURE() << "decided after " << k << " bytes: " << r.status;
      return r;
    }
    // With a margin of 24, the call for k = 25 is followed by spoiling byte 0, leaving the newest
    // 24 bytes intact. The test on k also keeps the unsigned index from wrapping.
    if (k > margin) input[k - 1 - margin] = '\0';
  }
  return r;
}

// Bytes already judged are not looked at again, so a head fed one byte at a time costs time
// linear in its size. The parser may look back only over a line end or the preface.
TEST(RequestHeadParser, DoesNotLookAtJudgedBytesAgain) {
  // As long as the whole preface, the longest stretch the parser may have to read again.
  constexpr std::size_t margin = 24;
  // A single header line of 400 KB.
  std::string line = "GET / HTTP/1.1\r\nX: ";
  // The line comes to 400,019 bytes and must stay below max_head_bytes, or the helper would report
  // an early fields_too_large.
  line.append(400'000, 'v');
  EXPECT_EQ(feed_bytewise_spoiling_behind(line, margin).status, Status::incomplete);

  // A target of the longest size allowed, then its header lines.
  const std::string target = head_with_target_of(max_target_bytes, "Host: a\r\nX:  b \r\n");
  EXPECT_EQ(feed_bytewise_spoiling_behind(target, margin).status, Status::incomplete);

  // Empty lines, and the preface's start read again as an HTTP/1 head.
  std::string empty_lines;
  // Alternates both kinds of line end, 15,000 bytes in all. The text added next matches the
  // preface for 11 bytes and departs from it at the 12th, so those bytes must be taken up again as
  // a method and target.
  for (int i = 0; i < 10'000; ++i) empty_lines += i % 2 == 0 ? "\r\n" : "\n";
  EXPECT_EQ(
      feed_bytewise_spoiling_behind(empty_lines + "PRI * HTTP/1.1\r\nX: y\r\n", margin).status,
      Status::incomplete);

  // The same target fed one byte at a time, and completed in the intact buffer.
  RequestHeadParser parser;
  RequestHead head;
  for (std::size_t k = 1; k <= target.size(); ++k) {
    ASSERT_EQ(parser.parse(std::string_view(target).substr(0, k), head).status, Status::incomplete);
  }
  const std::string complete = target + "\r\n";
  const HeadParseResult r = parser.parse(complete, head);
  ASSERT_EQ(r.status, Status::complete);
  EXPECT_EQ(r.consumed, complete.size());
  EXPECT_EQ(head.target.path.size(), max_target_bytes);
  ASSERT_EQ(head.header_count, 2u);
  EXPECT_EQ(head.headers[1].value, "b");
}

// Empty lines count toward the head limit: an endless stream of them ends in fields_too_large
// once max_head_bytes have been received, however they were split.
TEST(RequestHeadParser, EmptyLinesCountTowardTheHeadLimit) {
  for (std::string_view line : {"\r\n", "\n"}) {
    SCOPED_TRACE(testing::printable_bytes(line));
    std::string stream;
    while (stream.size() < max_head_bytes + 100) stream += line;
    // Reads of 7 bytes end in the middle of some CR LF pairs, and 4096 brings many lines at once.
    for (std::size_t read_size : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE("reads of " + std::to_string(read_size));
      RequestHeadParser parser;
      RequestHead head;
      std::size_t received = 0;
      HeadParseResult r{Status::incomplete};
      // The second condition ends the loop even if the parser never decides, so such an error
      // shows up as a failed check instead of a hang.
      while (r.status == Status::incomplete && received < stream.size()) {
        received = std::min(received + read_size, stream.size());
        r = parser.parse(std::string_view(stream).substr(0, received), head);
      }
      EXPECT_EQ(r.status, Status::fields_too_large);
      EXPECT_GE(received, max_head_bytes);
      // Together with the line above, this pins the refusal to the very read that reaches the
      // limit: with reads of 7 bytes, at most 6 bytes beyond it.
      EXPECT_LT(received, max_head_bytes + read_size);
    }
  }

  // A head after empty lines must still end within the limit.
  const std::string head_18_bytes = "GET / HTTP/1.1\r\n\r\n";
  // The head would end 8 bytes past the limit: max_head_bytes - 10 line feeds and 18 bytes of
  // request.
  const std::string late = std::string(max_head_bytes - 10, '\n') + head_18_bytes;
  EXPECT_EQ(parse(late).status, Status::fields_too_large);
  RequestHeadParser parser;
  RequestHead head;
  // This prefix ends after "GET /", still under the limit, so the refusal has to come from the
  // resumed call.
  ASSERT_EQ(parser.parse(std::string_view(late).substr(0, max_head_bytes - 5), head).status,
            Status::incomplete);
  EXPECT_EQ(parser.parse(late, head).status, Status::fields_too_large);

  parser.reset();
  // Here the line feeds and the request add up to exactly max_head_bytes.
  const std::string fits = std::string(max_head_bytes - 18, '\n') + head_18_bytes;
  ASSERT_EQ(parser.parse(std::string_view(fits).substr(0, max_head_bytes - 5), head).status,
            Status::incomplete);
  // The added "GET" lies beyond the limit but belongs to the next head. The buffer is a temporary,
  // so only the result, not the head's views, may be read afterwards.
  const HeadParseResult r = parser.parse(fits + "GET", head);
  EXPECT_EQ(r.status, Status::complete);
  EXPECT_EQ(r.consumed, max_head_bytes);
}

}  // namespace
}  // namespace kestrel
