#include "routing/route_table.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/form_routes.hpp"
#include "http/request_head_parser.hpp"
#include "routing/dispatch.hpp"
#include "routing/response_conversion.hpp"

namespace kestrel {
namespace {

HandlerStart answer_nothing(const RequestHead&) {
  return HandlerResult{NoContent{}};
}

TEST(RouteTable, AllowTextFollowsRegistrationOrderWithoutRepeats) {
  static const RouteHandler handler{.start = answer_nothing};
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

std::string echo_text;
HandlerResult echo_body(BodyOutcome outcome, std::string_view body) {
  echo_text = body;
  if (outcome != BodyOutcome::complete) return Refusal{400, "no body"};
  return Refusal{422, "saw " + std::string(body)};
}
HandlerStart start_with_body(const RequestHead&) {
  return BodyRequest{.limit = 10, .on_body = echo_body};
}

// A handler that needs the body is handed back to the connection with its request; the
// collected body, or why there is none, then finishes the response through the handler.
TEST(DispatchRequest, AHandlerThatNeedsTheBodyIsFinishedWithIt) {
  static const RouteHandler body_handler{.start = start_with_body};
  static const RouteHandler handler{.start = answer_nothing};
  RouteTable table("/");
  table.add(Method::post, body_handler);
  table.add(Method::get, handler);
  RequestHead head;

  struct Case {
    std::string name;
    std::string request;
    bool pending;
    std::uint16_t status;  // of the answer at once, or of the finished response
  };
  const Case cases[] = {
      {"body needed", "POST / HTTP/1.1\r\n\r\n", true, 422},
      {"HEAD keeps the length but no body", "HEAD / HTTP/1.1\r\n\r\n", false, 200},
      {"no body for GET", "GET / HTTP/1.1\r\n\r\n", false, 200},
      {"not found", "POST /x HTTP/1.1\r\n\r\n", false, 404},
      {"not allowed", "PUT / HTTP/1.1\r\n\r\n", false, 405},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ASSERT_EQ(parse_request_head(test.request, head).status, HeadParseStatus::complete);
    Response response;
    std::optional<PendingBody> pending = dispatch_request(table, head, response);
    ASSERT_EQ(pending.has_value(), test.pending);
    if (pending) {
      EXPECT_EQ(pending->request.limit, 10u);
      finish_with_body(table, *pending, BodyOutcome::complete, "a=b", response);
      EXPECT_EQ(echo_text, "a=b");
      std::string text;
      response.body.for_each_piece([&](std::string_view piece) { text += piece; });
      EXPECT_EQ(text, "saw a=b");
    }
    EXPECT_EQ(response.status, test.status);
    EXPECT_TRUE(response.find_header("content-length"));
  }
}

}  // namespace
}  // namespace kestrel
