#include "http/request_target.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace kestrel {
namespace {

struct TargetCase {
  std::string raw;
  bool ok;
  TargetForm form = TargetForm::origin;
  std::string path;
  std::string query;
};

std::ostream& operator<<(std::ostream& os, const TargetCase& c) {
  return os << '"' << c.raw << "\" -> " << (c.ok ? "accepted" : "refused");
}

TargetCase accepted(std::string raw, TargetForm form, std::string path, std::string query = "") {
  return {std::move(raw), true, form, std::move(path), std::move(query)};
}

TargetCase refused(std::string raw) {
  return {std::move(raw), false, TargetForm::origin, "", ""};
}

constexpr TargetForm origin = TargetForm::origin;
constexpr TargetForm absolute = TargetForm::absolute;
constexpr TargetForm authority = TargetForm::authority;
constexpr TargetForm asterisk = TargetForm::asterisk;

std::vector<TargetCase> target_cases() {
  return {
      // Origin form: the path is everything before the first '?' or '#', taken as is.
      accepted("/", origin, "/"),
      accepted("/?a=1", origin, "/", "a=1"),
      accepted("/#top", origin, "/"),
      accepted("/?a=1#top", origin, "/", "a=1"),
      accepted("/?", origin, "/"),
      accepted("/#", origin, "/"),
      accepted("//", origin, "//"),
      accepted("/index.html", origin, "/index.html"),
      accepted("/%2F", origin, "/%2F"),
      accepted("/%zz", origin, "/%zz"),
      accepted("/.", origin, "/."),
      accepted("/%20", origin, "/%20"),
      accepted("/a\"b", origin, "/a\"b"),
      accepted("/!$&'()*+,;=:@[]\\^_{|}~", origin, "/!$&'()*+,;=:@[]\\^_{|}~"),
      accepted("/p?q?r/s`t{u}", origin, "/p", "q?r/s`t{u}"),
      accepted("/p?q#r?s", origin, "/p", "q"),
      accepted("/p#`\"#", origin, "/p"),
      refused("/a`b"),
      refused("/`"),
      refused("/?a\"b"),
      refused("/?\""),

      // Asterisk form.
      accepted("*", asterisk, "*"),
      refused("**"),
      refused("*/"),

      // Absolute form: the path after the authority, "/" when there is none.
      accepted("http://example.com", absolute, "/"),
      accepted("http://example.com/", absolute, "/"),
      accepted("http://example.com?a=1", absolute, "/", "a=1"),
      accepted("http://example.com#top", absolute, "/"),
      accepted("http://example.com/a/b?c#d", absolute, "/a/b", "c"),
      accepted("https://example.com:8443/x", absolute, "/x"),
      accepted("http://example.com:/", absolute, "/"),
      accepted("HTTP://EXAMPLE.COM//", absolute, "//"),
      accepted("x-y+z.1://host/", absolute, "/"),
      accepted("http://user:pass@host/", absolute, "/"),
      accepted("http://us%41er@host/", absolute, "/"),
      accepted("http://127.0.0.1:3000/", absolute, "/"),
      accepted("http://ex%41mple/", absolute, "/"),
      accepted("http://[::1]:3000/", absolute, "/"),
      accepted("http://[2001:db8::7]/", absolute, "/"),
      accepted("http://[1:2:3:4:5:6:7:8]/", absolute, "/"),
      accepted("http://[::]/", absolute, "/"),
      accepted("http://[1::]/", absolute, "/"),
      accepted("http://[1:2:3:4:5:6:7::]/", absolute, "/"),
      accepted("http://[::2:3:4:5:6:7:8]/", absolute, "/"),
      accepted("http://[::ffff:192.0.2.1]/", absolute, "/"),
      accepted("http://[1:2:3:4:5:6:1.2.3.4]/", absolute, "/"),
      accepted("http://[v1.fe80::a+en1]/", absolute, "/"),
      refused("http://"),
      refused("http:///a"),
      refused("http://?a"),
      refused("http:/a"),
      refused("http:a"),
      refused("1http://host/"),
      refused("+http://host/"),
      refused("ht@tp://host/"),
      refused("http://host:8x/"),
      refused("http://host:80:80/"),
      refused("http://:80/"),
      refused("http://user@/"),
      refused("http://a@b@host/"),
      refused("http://ho%zzst/"),
      refused("http://host%4/"),
      refused("http://ho[st/"),
      refused("http://host/a`b"),
      refused("http://host/?a\"b"),
      refused("http://[::1/"),
      refused("http://[::1]x/"),
      refused("http://[]/"),
      refused("http://[1:2:3:4:5:6:7:8:9]/"),
      refused("http://[1:2:3:4:5:6:7]/"),
      refused("http://[1:2:3:4:5:6:7:8::]/"),
      refused("http://[::1:2:3:4:5:6:7:8]/"),
      refused("http://[1::2::3]/"),
      refused("http://[:::1]/"),
      refused("http://[:1::]/"),
      refused("http://[1:]/"),
      refused("http://[12345::]/"),
      refused("http://[g::]/"),
      refused("http://[::1.2.3]/"),
      refused("http://[::256.1.1.1]/"),
      refused("http://[::01.1.1.1]/"),
      refused("http://[1.2.3.4]/"),
      refused("http://[::1.2.3.4:5]/"),
      refused("http://[v.x]/"),
      refused("http://[v1.]/"),
      refused("http://[v1x]/"),

      // Authority form: host and port only.
      accepted("example.com:443", authority, ""),
      accepted("127.0.0.1:80", authority, ""),
      accepted("[::1]:443", authority, ""),
      accepted("localhost:0", authority, ""),
      refused("example.com"),
      refused("example.com:"),
      refused(":443"),
      refused("user@example.com:443"),
      refused("example.com:443/"),
      refused("example.com:44a"),
      refused("[::1]"),
      refused("[::1]:"),

      // Nothing recognisable.
      refused(""),
      refused("index.html"),
      refused("?a=1"),
      refused("#top"),
  };
}

class TargetForms : public testing::TestWithParam<TargetCase> {};

TEST_P(TargetForms, Parse) {
  const TargetCase& c = GetParam();
  RequestTarget target;
  target.path = "stale";
  target.query = "stale";
  ASSERT_EQ(parse_request_target(c.raw, target), c.ok);
  if (!c.ok) return;
  EXPECT_EQ(target.form, c.form);
  EXPECT_EQ(target.path, c.path);
  EXPECT_EQ(target.query, c.query);

  // The path and the query are views into the target, the absolute form's "/" stand-in aside.
  const std::string_view raw = c.raw;
  const auto inside_raw = [&](std::string_view part) {
    return part.data() >= raw.data() && part.data() + part.size() <= raw.data() + raw.size();
  };
  if (!target.path.empty() && !(c.form == absolute && target.path == "/")) {
    EXPECT_TRUE(inside_raw(target.path));
  }
  if (!target.query.empty()) {
    EXPECT_TRUE(inside_raw(target.query));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, TargetForms, testing::ValuesIn(target_cases()));

}  // namespace
}  // namespace kestrel
