#include "serving/route_table.hpp"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

HandlerResult answer_nothing(const Request&) {
  return NoContent{};
}

TEST(RouteTable, AllowTextFollowsRegistrationOrderWithoutRepeats) {
  static const RouteHandler handler{.immediate = answer_nothing};
  struct Case {
    std::vector<Method> registrations;
    std::string_view allow;
  };
  std::vector<Case> cases = {
      {{Method::get, Method::post}, "GET,HEAD,POST"},
      {{Method::post, Method::get}, "POST,GET,HEAD"},
      {{Method::head, Method::get}, "HEAD,GET"},
      {{Method::put, Method::delete_, Method::trace}, "PUT,DELETE,TRACE"},
      {{}, ""},
  };
  for (const auto& test : cases) {
    RouteTable table("/");
    for (Method method : test.registrations) table.add(method, handler);
    EXPECT_EQ(table.allow(), test.allow);
  }
  EXPECT_EQ(build_route_table().allow(), "GET,HEAD,POST");
}

TEST(RouteTable, MethodTokensAreCaseSensitive) {
  EXPECT_EQ(method_of("GET"), Method::get);
  EXPECT_EQ(method_of("get"), Method::count);
  EXPECT_EQ(method_of("CONNECT"), Method::count);
  EXPECT_EQ(method_of("TRACE"), Method::trace);
}

TEST(FinishResponse, AddsAllowLengthAndDropsHeadBodies) {
  RouteTable table = build_route_table();
  Response not_allowed;
  not_allowed.status = 405;
  finish_response(not_allowed, table, false);
  ASSERT_EQ(not_allowed.header_count, 2u);
  EXPECT_EQ(not_allowed.headers[0].name, "allow");
  EXPECT_EQ(not_allowed.headers[0].value, "GET,HEAD,POST");
  EXPECT_EQ(not_allowed.headers[1].name, "content-length");
  EXPECT_EQ(not_allowed.content_length, 0u);

  Response page = convert_result(HtmlText{});
  page.body.set_owned("hello");
  finish_response(page, table, true);
  EXPECT_EQ(page.content_length, 5u);
  EXPECT_TRUE(page.body.empty());
  EXPECT_FALSE(page.find_header("allow"));

  Response refused = convert_result(Refusal{415, "no"});
  finish_response(refused, table, false);
  EXPECT_EQ(refused.status, 415);
  EXPECT_EQ(refused.headers[0].value, "text/plain; charset=utf-8");
  EXPECT_EQ(refused.content_length, 2u);
}

TEST(ResponseBody, PiecesComeInOrderAroundTheOwnedText) {
  ResponseBody body;
  body.add_fixed("a");
  body.add_fixed("b");
  body.set_owned("X");
  body.add_fixed("c");
  std::string joined;
  body.for_each_piece([&](std::string_view piece) { joined += piece; });
  EXPECT_EQ(joined, "abXc");
  EXPECT_EQ(body.size(), 4u);
}

}  // namespace
}  // namespace kestrel
