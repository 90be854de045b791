// How long a connection lasts: persistence by version and connection tokens, pipelined requests
// answered in order, idle connections, and the connections the server ends without an answer
// (the HTTP/2 opening, a client that has stopped sending).
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "exchange_case.hpp"
#include "form_requests.hpp"
#include "http_expectations.hpp"
#include "oracle_exchange.hpp"
#include "raw_client.hpp"
#include "server_process.hpp"
#include "small_tcp_buffers.hpp"

namespace kestrel::testing {
namespace {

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
                     empty_body_head(status_line(404, "HTTP/1.0")), Afterwards::closed},
        ExchangeCase{"Http10WithClose", "GET /missing HTTP/1.0\r\nconnection: close\r\n\r\n",
                     empty_body_head(status_line(404, "HTTP/1.0")), Afterwards::closed},
        ExchangeCase{"Http10KeepAliveOnThePage", "GET / HTTP/1.0\r\nconnection: keep-alive\r\n\r\n",
                     page_head("HTTP/1.0", {"connection: keep-alive"}), Afterwards::stays_open},
        ExchangeCase{"Http10KeepAliveOnHeadOfThePage",
                     "HEAD / HTTP/1.0\r\nconnection: keep-alive\r\n\r\n",
                     page_head("HTTP/1.0", {"connection: keep-alive"}), Afterwards::stays_open},
        ExchangeCase{"Http10KeepAliveOn404",
                     "GET /missing HTTP/1.0\r\nconnection: keep-alive\r\n\r\n",
                     empty_body_head(status_line(404, "HTTP/1.0"), {"connection: keep-alive"}),
                     Afterwards::stays_open},
        ExchangeCase{"Http10KeepAliveOn405", "PUT / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
                     empty_body_head(status_line(405, "HTTP/1.0"),
                                     {"allow: GET,HEAD,POST", "connection: keep-alive"}),
                     Afterwards::stays_open},
        ExchangeCase{"Http10KeepAliveInAList",
                     "GET /missing HTTP/1.0\r\nconnection: x-other, KEEP-ALIVE\r\n\r\n",
                     empty_body_head(status_line(404, "HTTP/1.0"), {"connection: keep-alive"}),
                     Afterwards::stays_open}),
    case_name<ExchangeCase>);

// ---------------------------------------------------------------------------------------------
// Connections that end without any answer.

struct SilentCase {
  std::string name;
  std::string bytes;
  bool shut_down_sending;  // together with the bytes, in the same segment
};

void PrintTo(const SilentCase& param, std::ostream* out) {
  *out << param.name;
}

class ClosedWithoutAnswer : public ::testing::TestWithParam<SilentCase> {
 protected:
  ServerProcess server;
};

TEST_P(ClosedWithoutAnswer, WritesNothing) {
  RawClient client;
  if (GetParam().shut_down_sending) {
    ASSERT_TRUE(client.send_then_shutdown_write(GetParam().bytes));
  } else {
    ASSERT_TRUE(client.send(GetParam().bytes));
  }
  expect_closed_without_more_bytes(client);
  EXPECT_EQ(mask_date(exchange("GET /missing HTTP/1.1\r\n\r\n").value_or(HttpResponse{}).head),
            not_found_head)
      << "the server no longer serves other connections";
}

INSTANTIATE_TEST_SUITE_P(
    Openings, ClosedWithoutAnswer,
    ::testing::Values(
        SilentCase{"Http2Preface", http2_preface, false},
        SilentCase{"Http2PrefaceAndSettingsFrame",
                   http2_preface + std::string("\0\0\0\x04\0\0\0\0\0", 9), false},
        SilentCase{"PartOfThePrefaceThenShutdown", http2_preface.substr(0, 10), true},
        SilentCase{"NothingThenShutdown", "", true},
        SilentCase{"EmptyLinesThenShutdown", "\r\n\r\n\n\r\n", true},
        SilentCase{"PartOfAHeadThenShutdown", "GET /missing HTTP/1.1\r\nhost: x", true},
        // A peer that has stopped sending is taken to be gone, even with a whole request sent.
        SilentCase{"PageRequestThenShutdown", "GET / HTTP/1.1\r\n\r\n", true},
        SilentCase{"MissingPathRequestThenShutdown", "GET /missing HTTP/1.1\r\n\r\n", true},
        SilentCase{"RequestWithItsBodyThenShutdown",
                   "GET /missing HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello", true}),
    case_name<SilentCase>);

// ---------------------------------------------------------------------------------------------

class HttpConnection : public ::testing::Test {
 protected:
  ServerProcess server;
};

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
  ASSERT_TRUE(client.send("GET /missing HTTP/1.1\r\n\r\n" + http2_preface));
  auto first = client.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(mask_date(first->head), not_found_head);
  expect_closed_without_more_bytes(client);
}

TEST_F(HttpConnection, Http2PrefaceSentByteByByteClosesSilently) {
  RawClient client;
  send_byte_by_byte(client, http2_preface);
  expect_closed_without_more_bytes(client);
}

TEST_F(HttpConnection, TwoRequestsInOnePacketAreAnsweredInOrder) {
  RawClient client;
  ASSERT_TRUE(client.send("GET /missing HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n"));
  auto first = client.read_response();
  auto second = client.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(mask_date(first->head), not_found_head);
  EXPECT_EQ(mask_date(second->head), page_head());
  EXPECT_EQ(second->body.size(), expected_page_length());
  expect_connection_goes_on(client);
}

// A request right behind a large head, sent in one write: wherever the server's reads cut the
// stream (the second head may straddle the end of a read), it is read whole. Head sizes from 60 to
// 72 KiB, in small steps, each on a connection of its own.
TEST_F(HttpConnection, RequestBehindALargeHeadIsReadWhole) {
  const std::string second = "GET /missing HTTP/1.1\r\nx-pad: " + std::string(64, 'b') + "\r\n\r\n";
  for (std::size_t size = 60 * 1024; size <= 72 * 1024; size += 16) {
    const std::string start = "DELETE / HTTP/1.1\r\nx-big: ";
    const std::string first = start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
    RawClient client;
    ASSERT_TRUE(client.send(first + second)) << "head of " << size << " bytes";
    auto answer_to_first = client.read_response();
    auto answer_to_second = client.read_response();
    ASSERT_TRUE(answer_to_first && answer_to_second) << "head of " << size << " bytes";
    ASSERT_EQ(mask_date(answer_to_first->head), method_not_allowed_head)
        << "head of " << size << " bytes";
    ASSERT_EQ(mask_date(answer_to_second->head), not_found_head)
        << "request behind a head of " << size << " bytes";
  }
  expect_server_unharmed(server);
}

// A thousand requests in one write are all answered, in order, on the one connection, and the
// submissions among them are printed in order.
TEST_F(HttpConnection, ThousandPipelinedRequestsAreAnsweredInOrder) {
  constexpr int count = 1000;
  // A cycle of four kinds whose answers tell each other apart, so that answers out of order
  // would show: 404, 405, the page head, and the empty 200 of a submission.
  auto kind = [](int i) { return i % 4; };
  std::string batch;
  for (int i = 0; i < count; ++i) {
    switch (kind(i)) {
      case 0:
        batch += "GET /missing HTTP/1.1\r\n\r\n";
        break;
      case 1:
        batch += "DELETE / HTTP/1.1\r\n\r\n";
        break;
      case 2:
        batch += "HEAD / HTTP/1.1\r\n\r\n";
        break;
      case 3:
        batch +=
            Post{.body = "name=p" + std::to_string(i) + "&email=x&hidden1=h" + std::to_string(i)}
                .bytes();
        break;
    }
  }
  RawClient client;
  // The answers are kept while sending, so that neither side stalls on a full buffer.
  ASSERT_EQ(client.send_while_reading(batch, 20s), batch.size());

  std::string expected_output(banner);
  for (int i = 0; i < count; ++i) {
    auto response = client.read_response(10s, kind(i) == 2);
    ASSERT_TRUE(response) << "no answer to request " << i;
    switch (kind(i)) {
      case 0:
        ASSERT_EQ(mask_date(response->head), not_found_head) << "request " << i;
        break;
      case 1:
        ASSERT_EQ(mask_date(response->head), method_not_allowed_head) << "request " << i;
        break;
      case 2:
        ASSERT_EQ(mask_date(response->head), page_head()) << "request " << i;
        break;
      case 3:
        ASSERT_EQ(mask_date(response->head), empty_body_head(status_line(200))) << "request " << i;
        expected_output += "p" + std::to_string(i) + "\nh" + std::to_string(i) + "\n";
        break;
    }
    ASSERT_EQ(response->body, "") << "request " << i;
  }
  // Nothing more than the thousand answers, and the connection goes on.
  EXPECT_FALSE(client.has_input());
  expect_connection_goes_on(client);
  EXPECT_EQ(server.stdout_text(5s, expected_output), expected_output);
  expect_server_unharmed(server);
}

// Pipelined answers written to a client that reads slowly through small TCP buffers: the
// server's writes stop part-way wherever the buffer fills (inside a page, inside a head, between
// answers) and go on later, and every answer still arrives whole and in order.
TEST(SlowReader, PipelinedAnswersCutAnywhereByAFullSocketArriveWhole) {
  SmallTcpBuffers buffers;
  ASSERT_TRUE(buffers.applied()) << "cannot shrink the TCP buffers of this network namespace";
  ServerProcess server({.environment = {{"KESTREL_WORKER_THREADS", "1"}}});
  const std::optional<HttpResponse> page = fetch_page(10s);
  ASSERT_TRUE(page);

  constexpr int rounds = 3;
  constexpr int misses = 600;  // many short answers, so that some writes stop inside a head
  std::string batch;
  for (int round = 0; round < rounds; ++round) {
    batch += "GET / HTTP/1.1\r\n\r\n";
    for (int i = 0; i < misses; ++i) batch += "GET /missing HTTP/1.1\r\n\r\n";
    batch += "HEAD / HTTP/1.1\r\n\r\n";
  }
  RawClient client;
  // The answers are kept while sending, so that neither side stalls on a full buffer.
  ASSERT_EQ(client.send_while_reading(batch, 20s), batch.size());

  // Every date has the same length, so the total is known; read it a little at a time.
  const std::size_t date_growth =
      std::string_view("Sun, 06 Nov 1994 08:49:37 GMT").size() - std::string_view("<date>").size();
  const std::size_t page_bytes = page->head.size() + page->body.size();
  const std::size_t miss_bytes = not_found_head.size() + date_growth;
  const std::size_t total = rounds * (page_bytes + misses * miss_bytes + page->head.size());
  std::string received;
  while (received.size() < total) {
    std::string piece = client.read_exactly(std::min<std::size_t>(1000, total - received.size()));
    ASSERT_FALSE(piece.empty()) << "the answers stopped after " << received.size() << " of "
                                << total << " bytes";
    received += piece;
    std::this_thread::sleep_for(1ms);
  }

  std::string_view rest = received;
  auto next_head = [&rest]() {
    std::size_t end = rest.find("\r\n\r\n");
    std::string head(rest.substr(0, end == std::string_view::npos ? rest.size() : end + 4));
    rest.remove_prefix(head.size());
    return mask_date(head);
  };
  for (int round = 0; round < rounds; ++round) {
    ASSERT_EQ(next_head(), page_head()) << "round " << round;
    ASSERT_TRUE(rest.starts_with(page->body)) << "round " << round << ": the page differs";
    rest.remove_prefix(page->body.size());
    for (int i = 0; i < misses; ++i) {
      ASSERT_EQ(next_head(), not_found_head) << "round " << round << ", miss " << i;
    }
    ASSERT_EQ(next_head(), page_head()) << "round " << round << ", HEAD";
  }
  EXPECT_TRUE(rest.empty());
  EXPECT_FALSE(client.has_input());
  expect_connection_goes_on(client);
}

TEST_F(HttpConnection, ClientEndingBetweenRequestsGetsNothingMore) {
  RawClient client;
  ASSERT_TRUE(client.send("GET /missing HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(client.read_response());
  client.shutdown_write();
  expect_closed_without_more_bytes(client);
}

// Empty lines seen on their own, then the end of the stream: no request came, nothing is written.
TEST_F(HttpConnection, EmptyLinesThenALaterShutdownGetNothing) {
  RawClient client;
  ASSERT_TRUE(client.send("\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  client.shutdown_write();
  expect_closed_without_more_bytes(client);
}

TEST_F(HttpConnection, IdleConnectionStaysOpenAndOthersAreServed) {
  RawClient idle;
  bool closed = true;
  EXPECT_EQ(idle.read_until_close(1s, &closed), "");
  EXPECT_FALSE(closed);
  auto other = exchange("GET /missing HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(other);
  EXPECT_EQ(mask_date(other->head), not_found_head);
  // The idle connection is still served once it speaks.
  expect_connection_goes_on(idle);
}

// Mixed requests sent ahead in one go: what comes back, in order and byte for byte, and whether
// the connection closes, is one of the outcomes the response oracle allows.
struct PipelineCase {
  std::string name;
  std::string bytes;
  bool shut = false;
};

inline void PrintTo(const PipelineCase& param, std::ostream* out) {
  *out << param.name;
}

class PipelineThroughTheOracle : public HttpConnection,
                                 public ::testing::WithParamInterface<PipelineCase> {};

TEST_P(PipelineThroughTheOracle, AnswersAsAllowed) {
  expect_allowed_outcome(GetParam().bytes, GetParam().shut, 1s, &server);
}

INSTANTIATE_TEST_SUITE_P(
    Mixed, PipelineThroughTheOracle,
    ::testing::Values(
        PipelineCase{"PageHeadFormAndMissing", "GET / HTTP/1.1\r\n\r\nHEAD / HTTP/1.1\r\n\r\n" +
                                                   Post{.body = ann_body}.bytes() +
                                                   "GET /missing HTTP/1.1\r\n\r\n"},
        PipelineCase{"RefusalsThenAnHttp10Close",
                     Post{.body = ann_body, .headers = {"content-type: text/plain"}}.bytes() +
                         Post{.body = "name=a&email=b"}.bytes() + "DELETE / HTTP/1.1\r\n\r\n" +
                         "GET /missing HTTP/1.0\r\n\r\nGET /never HTTP/1.1\r\n\r\n"},
        PipelineCase{
            "ChunkedFormThenGetWithBody",
            "POST / HTTP/1.1\r\n" + form_type_line + "\r\ntransfer-encoding: chunked\r\n\r\n" +
                chunked(ann_body, 7) +
                "GET /missing HTTP/1.1\r\ncontent-length: 4\r\n\r\nbodyGET / HTTP/1.1\r\n\r\n"},
        PipelineCase{"ABadHeadEndsIt",
                     "GET /missing HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nbad header\r\n\r\n"
                     "GET /missing HTTP/1.1\r\n\r\n"},
        PipelineCase{"ShutAfterTheLastRequest",
                     "GET /missing HTTP/1.1\r\n\r\n" + Post{.body = ann_body}.bytes(), true}),
    case_name<PipelineCase>);

}  // namespace
}  // namespace kestrel::testing
