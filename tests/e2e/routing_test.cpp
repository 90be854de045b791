// Which answer each path and method gets from the real binary, checked byte for byte, and the
// date those answers carry.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "http_expectations.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"

namespace kestrel::testing {
namespace {

// One case for a parameterised suite. The request is sent exactly as written, so each one must
// carry the blank line that ends its head.
struct RequestCase {
  std::string name;
  std::string request;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RequestCase; without it a failure would dump the struct's raw bytes.
void PrintTo(const RequestCase& param, std::ostream* out) {
  *out << param.name;
}

class Routing : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no test sees a server that another
  // one has used.
  ServerProcess server;
};

TEST_F(Routing, GetRootServesThePageWithItsLength) {
  auto response = exchange("GET / HTTP/1.1\r\nhost: localhost:3000\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(mask_date(response->head), page_head());
  EXPECT_EQ(response->body.size(), expected_page_length());
  EXPECT_TRUE(response->body.starts_with("\n        <!doctype html>\n"));
  EXPECT_NE(response->body.find(expected_directory_text() + "<br>\n"), std::string::npos);
}

TEST_F(Routing, HeadRootCarriesTheGetHeadAndNoBody) {
  RawClient client;
  ASSERT_TRUE(client.send("HEAD / HTTP/1.1\r\n\r\n"));
  // An answer to HEAD may declare the length of a body that never comes, so the reader has to be
  // told not to wait for one.
  auto response = client.read_response(5s, /*head_request=*/true);
  ASSERT_TRUE(response);
  EXPECT_EQ(mask_date(response->head), page_head());
  // Had any body bytes followed the head, they would stand in front of this answer.
  expect_connection_goes_on(client);
}

TEST_F(Routing, DateIsTheCurrentTimeInGmt) {
  auto response = exchange("GET /missing HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(response);
  // A missing header becomes an empty string and is left to the format check, so no empty optional
  // is read.
  std::string date = response->header("date").value_or("");
  ASSERT_TRUE(is_imf_fixdate(date)) << date;
  tm parsed{};
  ASSERT_NE(::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed), nullptr) << date;
  // Saved here because timegm overwrites tm_wday with the day it computes. For a Thursday labelled
  // "Fri", this holds 5 and timegm leaves 4, so the comparison fails.
  int weekday = parsed.tm_wday;
  // timegm reads the fields as UTC; mktime would apply the local time zone and shift the stamp.
  time_t stamp = ::timegm(&parsed);
  EXPECT_EQ(parsed.tm_wday, weekday) << "the weekday does not match the date: " << date;
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  EXPECT_LE(std::abs(static_cast<long>(now - stamp)), 3L) << date;
}

class PageTarget : public ::testing::TestWithParam<RequestCase> {
 protected:
  ServerProcess server;
};

TEST_P(PageTarget, ServesThePage) {
  RawClient client;
  ASSERT_TRUE(client.send(GetParam().request));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(mask_date(response->head), page_head());
  EXPECT_EQ(response->body.size(), expected_page_length());
  expect_connection_goes_on(client);
}

// Each target comes down to the path "/" once scheme, authority, query and fragment are set aside;
// an absolute form with no path counts as "/" too. The host header has no say in the choice.
INSTANTIATE_TEST_SUITE_P(
    Targets, PageTarget,
    ::testing::Values(RequestCase{"Query", "GET /?a=1 HTTP/1.1\r\n\r\n"},
                      RequestCase{"EmptyQuery", "GET /? HTTP/1.1\r\n\r\n"},
                      RequestCase{"Fragment", "GET /#frag HTTP/1.1\r\n\r\n"},
                      RequestCase{"QueryAndFragment", "GET /?a=1&b=%20#frag HTTP/1.1\r\n\r\n"},
                      RequestCase{"AbsoluteForm", "GET http://example.com/ HTTP/1.1\r\n\r\n"},
                      RequestCase{"AbsoluteFormWithNothingAfterTheAuthority",
                                  "GET http://x.y HTTP/1.1\r\n\r\n"},
                      RequestCase{"AbsoluteFormWithOtherSchemePortAndQuery",
                                  "GET https://example.org:8443/?q=1 HTTP/1.1\r\n\r\n"},
                      RequestCase{"HostHeaderNamingAnotherSite",
                                  "GET / HTTP/1.1\r\nhost: elsewhere.example\r\n\r\n"}),
    case_name<RequestCase>);

class NotFound : public ::testing::TestWithParam<RequestCase> {
 protected:
  ServerProcess server;
};

TEST_P(NotFound, AnswersWithAnEmpty404) {
  RawClient client;
  ASSERT_TRUE(client.send(GetParam().request));
  // The table mixes HEAD with other methods, so the reading mode is derived from each request.
  auto response = client.read_response(5s, is_head_request(GetParam().request));
  ASSERT_TRUE(response);
  EXPECT_EQ(mask_date(response->head), not_found_head);
  EXPECT_EQ(response->body, "");
  expect_connection_goes_on(client);
}

// Paths are matched as written, neither decoded nor normalised, so "/%2F" and "/." are not "/".
// The path decides before the method: POST /submit gets 404, not 405.
INSTANTIATE_TEST_SUITE_P(
    Paths, NotFound,
    ::testing::Values(
        RequestCase{"DoubleSlash", "GET // HTTP/1.1\r\n\r\n"},
        RequestCase{"IndexFile", "GET /index.html HTTP/1.1\r\n\r\n"},
        RequestCase{"EncodedSlash", "GET /%2F HTTP/1.1\r\n\r\n"},
        RequestCase{"DotSegment", "GET /. HTTP/1.1\r\n\r\n"},
        RequestCase{"EncodedSpace", "GET /%20 HTTP/1.1\r\n\r\n"},
        RequestCase{"OtherPathWithQuery", "GET /a?b=/ HTTP/1.1\r\n\r\n"},
        RequestCase{"AbsoluteFormWithOtherPath",
                    "GET http://example.com/index.html HTTP/1.1\r\n\r\n"},
        RequestCase{"HeadOnOtherPath", "HEAD /index.html HTTP/1.1\r\n\r\n"},
        RequestCase{"PostOnOtherPath", "POST /submit HTTP/1.1\r\ncontent-length: 0\r\n\r\n"},
        RequestCase{"OptionsAsterisk", "OPTIONS * HTTP/1.1\r\n\r\n"},
        RequestCase{"ConnectAuthority", "CONNECT host:3000 HTTP/1.1\r\nhost: host:3000\r\n\r\n"},
        RequestCase{"ExtensionMethodOnOtherPath", "FOO /x HTTP/1.1\r\n\r\n"}),
    case_name<RequestCase>);

class MethodNotAllowed : public ::testing::TestWithParam<std::string> {
 protected:
  ServerProcess server;
};

// CONNECT gets 405 here because its target is "/"; with an authority as target it gets 404 in the
// NotFound cases.
TEST_P(MethodNotAllowed, OnRootAnswersWith405AndTheAllowText) {
  RawClient client;
  ASSERT_TRUE(client.send(GetParam() + " / HTTP/1.1\r\n\r\n"));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(mask_date(response->head), method_not_allowed_head);
  EXPECT_EQ(response->body, "");
  expect_connection_goes_on(client);
}

// Method tokens are compared exactly: "get" and "head" are extension methods.
INSTANTIATE_TEST_SUITE_P(Methods, MethodNotAllowed,
                         ::testing::Values("PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "CONNECT",
                                           "get", "head", "Post", "FOO"));

// The page names the directory its executable is in when it is asked for: after the executable
// moves, the same page comes with the new directory in its place, whole and of the new length.
TEST(PageDirectory, FollowsTheExecutableWhenItMoves) {
  // Beside the test binary, where executables can run.
  const std::filesystem::path here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  // The process id keeps runs that overlap in time from sharing a directory.
  const std::filesystem::path root = here / ("page-directory-" + std::to_string(::getpid()));
  const std::filesystem::path before = root / "before";
  const std::filesystem::path after = root / "moved-elsewhere";
  // Clears what an interrupted run with the same process id may have left; a filled target
  // directory would make the rename fail.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(before);
  std::filesystem::copy_file(server_binary(), before / "kestrel_demo");

  const char* chosen = std::getenv("KESTREL_BINARY");
  // Copied into a string because setenv may invalidate the pointer from getenv. An empty optional
  // records that the variable was unset, so it can be unset again.
  const std::optional<std::string> chosen_binary =
      chosen ? std::optional<std::string>(chosen) : std::nullopt;
  ::setenv("KESTREL_BINARY", (before / "kestrel_demo").c_str(), 1);
  // Both answers outlive the server block and are asserted only after the cleanup, since a failing
  // ASSERT returns at once and would skip it.
  std::optional<HttpResponse> first;
  std::optional<HttpResponse> moved;
  {
    ServerProcess server;
    first = fetch_page(10s);
    // On Linux the running process survives this rename, and its /proc exe link then gives the new
    // path.
    std::filesystem::rename(before, after);
    moved = fetch_page(10s);
  }
  if (chosen_binary) {
    ::setenv("KESTREL_BINARY", chosen_binary->c_str(), 1);
  } else {
    ::unsetenv("KESTREL_BINARY");
  }
  std::filesystem::remove_all(root);

  ASSERT_TRUE(first && moved);
  // The expected page is the first one with only the directory swapped, so any other difference
  // shows. "moved-elsewhere" is 9 bytes longer than "before", so a content-length kept from the
  // first answer would be wrong.
  std::string expected = first->body;
  const std::string old_text = before.string() + "/";
  const std::size_t at = expected.find(old_text + "<br>\n");
  ASSERT_NE(at, std::string::npos) << "the page does not show " << old_text;
  expected.replace(at, old_text.size(), after.string() + "/");
  EXPECT_EQ(moved->header("content-length"), std::to_string(expected.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print both pages.
  EXPECT_TRUE(moved->body == expected) << "the page after the move is not the page with its new "
                                          "directory";
}

}  // namespace
}  // namespace kestrel::testing
