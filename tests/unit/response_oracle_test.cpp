// The response oracle of the tests: it must refuse what the server must not send (a wrong reason
// phrase, a wrong refusal text, a response after one that closes, a wrong standard output) and
// accept every outcome the rules allow.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "connection_oracle.hpp"
#include "expected_texts.hpp"
#include "form_text.hpp"
#include "observable_limits.hpp"
#include "response_stream.hpp"

namespace kestrel::expected {
namespace {

constexpr std::string_view date = "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n";
const std::string page = "\n        <!doctype html>page";

std::string not_found(std::string_view version = "HTTP/1.1") {
  return std::string(version) + " 404 Not Found\r\ncontent-length: 0\r\n" + std::string(date);
}

std::string accepted() {
  return "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n" + std::string(date);
}

std::string refusal(int status, std::string_view reason, std::string_view text) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: " +
         std::to_string(text.size()) + "\r\n" + std::string(date) + std::string(text);
}

const std::string ann = "name=Ann&email=x&hidden1=hidden+value";
std::string post(std::string_view body, std::string_view type = form_type) {
  return "POST / HTTP/1.1\r\ncontent-type: " + std::string(type) +
         "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Predicts `moves`, feeds `output` and checks it, with `printed` as standard output; `reset`:
// the server let go of its socket with input unread or still coming.
std::optional<std::string> verdict(const ClientMoves& moves, std::string_view output, Ending ending,
                                   const std::string& printed = "", bool reset = false) {
  const Prediction prediction = predict(moves, page.size());
  ResponseStream stream(page, [&](std::size_t i) { return prediction.answers_head(i); });
  if (!stream.feed(output)) return "stream: " + stream.fault();
  stream.finish();
  Received received;
  received.responses = &stream.responses();
  received.trailing_interims = stream.trailing_interims();
  received.ending = ending;
  received.printed = &printed;
  received.reset = reset;
  return check(prediction, received);
}

TEST(ResponseStream, RefusesAWrongReasonPhrase) {
  ResponseStream stream(page, nullptr);
  EXPECT_FALSE(stream.feed("HTTP/1.1 404 Not found\r\ncontent-length: 0\r\n" + std::string(date)));
  EXPECT_NE(stream.fault().find("reason phrase"), std::string::npos) << stream.fault();
}

TEST(ResponseStream, RefusesAMissingOrMisplacedDate) {
  ResponseStream stream(page, nullptr);
  EXPECT_FALSE(
      stream.feed("HTTP/1.1 404 Not Found\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                  "content-length: 0\r\n\r\n"));
  ResponseStream undated(page, nullptr);
  EXPECT_FALSE(undated.feed("HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n"));
}

TEST(ResponseStream, ComparesThePageAsItComes) {
  const std::string head =
      "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\n"
      "content-length: " +
      std::to_string(page.size()) + "\r\n" + std::string(date);
  ResponseStream good(page, nullptr);
  EXPECT_TRUE(good.feed(head + page)) << good.fault();
  ASSERT_EQ(good.responses().size(), 1u);
  EXPECT_TRUE(good.responses()[0].page);
  std::string wrong = page;
  wrong.back() = 'X';
  ResponseStream bad(page, nullptr);
  EXPECT_FALSE(bad.feed(head + wrong));
}

TEST(ConnectionOracle, AcceptsTheAnswersTheRulesGive) {
  const ClientMoves moves{"GET /x HTTP/1.1\r\n\r\n" + post(ann), false};
  EXPECT_EQ(verdict(moves, not_found() + accepted(), Ending::still_open, "Ann\nhidden value\n"),
            std::nullopt);
}

TEST(ConnectionOracle, RefusesAWrongRefusalText) {
  const ClientMoves moves{post(ann, "text/plain"), false};
  const std::string right(unsupported_type_text);
  EXPECT_EQ(verdict(moves, refusal(415, "Unsupported Media Type", right), Ending::still_open),
            std::nullopt);
  std::string wrong = right;
  wrong.back() = '\'';
  EXPECT_NE(verdict(moves, refusal(415, "Unsupported Media Type", wrong), Ending::still_open),
            std::nullopt);
}

TEST(ConnectionOracle, RefusesAWrongDecodingMessage) {
  const ClientMoves moves{post("name=a&email=b"), false};
  const std::string right = undecodable_text("missing field `hidden1`");
  EXPECT_EQ(verdict(moves, refusal(422, "Unprocessable Entity", right), Ending::still_open),
            std::nullopt);
  EXPECT_NE(verdict(moves,
                    refusal(422, "Unprocessable Entity", undecodable_text("missing field `email`")),
                    Ending::still_open),
            std::nullopt);
}

TEST(ConnectionOracle, RefusesWrongStandardOutput) {
  const ClientMoves moves{post(ann), false};
  EXPECT_NE(verdict(moves, accepted(), Ending::still_open, "Ann\n"), std::nullopt);
  EXPECT_NE(verdict(moves, accepted(), Ending::still_open, "Ann\nhidden+value\n"), std::nullopt);
}

TEST(ConnectionOracle, RefusesAnAnswerAfterOneThatCloses) {
  const ClientMoves moves{"GET /x HTTP/1.0\r\n\r\nGET /x HTTP/1.0\r\n\r\n", false};
  EXPECT_EQ(verdict(moves, not_found("HTTP/1.0"), Ending::server_closed), std::nullopt);
  EXPECT_NE(verdict(moves, not_found("HTTP/1.0") + not_found("HTTP/1.0"), Ending::server_closed),
            std::nullopt);
  EXPECT_NE(verdict(moves, not_found("HTTP/1.0"), Ending::still_open), std::nullopt);
}

TEST(ConnectionOracle, RefusesAKeptConnectionThatClosed) {
  const ClientMoves moves{"GET /x HTTP/1.1\r\n\r\n", false};
  EXPECT_EQ(verdict(moves, not_found(), Ending::still_open), std::nullopt);
  EXPECT_NE(verdict(moves, not_found(), Ending::server_closed), std::nullopt);
}

TEST(ConnectionOracle, AutomaticAnswersClose) {
  const ClientMoves moves{"GET / HTTP/2.0\r\n\r\nGET /x HTTP/1.1\r\n\r\n", false};
  const std::string bad = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n" + std::string(date);
  EXPECT_EQ(verdict(moves, bad, Ending::server_closed), std::nullopt);
  EXPECT_NE(verdict(moves, bad + not_found(), Ending::server_closed), std::nullopt);
}

TEST(ConnectionOracle, TheDrainRuleMayGoEitherWay) {
  // A GET whose body has arrived: the last read may or may not take it all.
  const ClientMoves moves{"GET /x HTTP/1.1\r\ncontent-length: 3\r\n\r\nabcGET /x HTTP/1.1\r\n\r\n",
                          false};
  EXPECT_EQ(verdict(moves, not_found() + not_found(), Ending::still_open), std::nullopt);
  EXPECT_EQ(verdict(moves, not_found(), Ending::server_closed), std::nullopt);
  // A body that never came: closed after the answer.
  const ClientMoves unfinished{"GET /x HTTP/1.1\r\ncontent-length: 9\r\n\r\nabc", false};
  EXPECT_EQ(verdict(unfinished, not_found(), Ending::server_closed), std::nullopt);
  EXPECT_NE(verdict(unfinished, not_found(), Ending::still_open), std::nullopt);
}

TEST(ConnectionOracle, APeerThatWentAwayMayGetNothing) {
  const ClientMoves moves{post(ann), true};
  EXPECT_EQ(verdict(moves, "", Ending::server_closed), std::nullopt);
  EXPECT_EQ(verdict(moves, "", Ending::server_closed, "Ann\nhidden value\n"), std::nullopt);
  EXPECT_EQ(verdict(moves, accepted(), Ending::server_closed, "Ann\nhidden value\n"), std::nullopt);
  // An answer without its lines printed first is wrong.
  EXPECT_NE(verdict(moves, accepted(), Ending::server_closed), std::nullopt);
}

TEST(ConnectionOracle, ABrokenBodyFromAPeerThatWentAwayMayGetNothing) {
  // Nothing can follow a body whose framing breaks, so a peer that shut its side and stopped
  // reading is let go with the answer whole, cut short, or not begun; the connection closes.
  const std::string request = "POST / HTTP/1.1\r\ncontent-type: " + std::string(form_type) +
                              "\r\ntransfer-encoding: chunked\r\n\r\n14\rX";
  const ClientMoves shut{request, true};
  const std::string answer = refusal(400, "Bad Request", unreadable_body_text);
  EXPECT_EQ(verdict(shut, answer, Ending::server_closed), std::nullopt);
  EXPECT_EQ(verdict(shut, answer.substr(0, 30), Ending::server_closed), std::nullopt);
  EXPECT_EQ(verdict(shut, "", Ending::server_closed), std::nullopt);
  EXPECT_NE(verdict(shut, "", Ending::still_open), std::nullopt);
  // A peer still sending gets the whole answer.
  const ClientMoves open{request, false};
  EXPECT_EQ(verdict(open, answer, Ending::server_closed), std::nullopt);
  EXPECT_NE(verdict(open, "", Ending::server_closed), std::nullopt);
}

TEST(ConnectionOracle, ContinueComesBeforeAReadBody) {
  const std::string request =
      "POST / HTTP/1.1\r\nexpect: 100-continue\r\ncontent-type: " + std::string(form_type) +
      "\r\ncontent-length: " + std::to_string(ann.size()) + "\r\n\r\n" + ann;
  const ClientMoves moves{request, false};
  const std::string lines = "Ann\nhidden value\n";
  EXPECT_EQ(verdict(moves, std::string(continue_answer) + accepted(), Ending::still_open, lines),
            std::nullopt);
  EXPECT_NE(verdict(moves, accepted(), Ending::still_open, lines), std::nullopt);
}

TEST(ConnectionOracle, AHeadCutShortIsComparedUpToItsDate) {
  // A client that stopped reading may have any prefix, "\r\ndate: " cut anywhere included.
  const ClientMoves moves{"GET /x HTTP/1.1\r\n\r\n", false};
  const std::string head = not_found();
  for (std::size_t cut = 1; cut < head.size(); ++cut) {
    EXPECT_EQ(verdict(moves, head.substr(0, cut), Ending::cut_short), std::nullopt) << cut;
  }
  EXPECT_NE(verdict(moves, "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\ndx", Ending::cut_short),
            std::nullopt);
  EXPECT_NE(verdict(moves, "HTTP/1.1 404 Not Found\r\ncontent-length: 1\r\nd", Ending::cut_short),
            std::nullopt);
}

TEST(ConnectionOracle, AClosingAnswerIsNotFollowedByAReset) {
  // Input that arrives after the last answer is read and dropped until the client's end of
  // stream: the client never sees the connection reset.
  const ClientMoves moves{"GET /x HTTP/1.0\r\n\r\nGET /x HTTP/1.1\r\n\r\n", false};
  EXPECT_EQ(verdict(moves, not_found("HTTP/1.0"), Ending::server_closed), std::nullopt);
  const auto reset = verdict(moves, not_found("HTTP/1.0"), Ending::server_closed, "", true);
  ASSERT_NE(reset, std::nullopt);
  EXPECT_NE(reset->find("reset"), std::string::npos) << *reset;
  // Nor after an automatic answer, nor after a body left unread.
  const ClientMoves automatic{"GET / HTTP/2.0\r\n\r\nmore", false};
  const std::string bad = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n" + std::string(date);
  EXPECT_EQ(verdict(automatic, bad, Ending::server_closed), std::nullopt);
  EXPECT_NE(verdict(automatic, bad, Ending::server_closed, "", true), std::nullopt);
  const std::string whole = post("abcdef", "text/plain");
  const ClientMoves unread{whole.substr(0, whole.size() - 2), false};
  const std::string refused = refusal(415, "Unsupported Media Type", unsupported_type_text);
  EXPECT_EQ(verdict(unread, refused, Ending::server_closed), std::nullopt);
  EXPECT_NE(verdict(unread, refused, Ending::server_closed, "", true), std::nullopt);
  // A connection that stays open is never reset.
  const ClientMoves kept{"GET /x HTTP/1.1\r\n\r\n", false};
  EXPECT_NE(verdict(kept, not_found(), Ending::server_closed, "", true), std::nullopt);
}

TEST(ConnectionOracle, TheHttp2PrefaceIsLetGoAtOnce) {
  const std::string preface(http2_preface);
  EXPECT_EQ(verdict({preface + "frames", false}, "", Ending::server_closed, "", true),
            std::nullopt);
  // On a later request too, behind the answers before it.
  const ClientMoves later{"GET /x HTTP/1.1\r\n\r\n" + preface + "frames", false};
  EXPECT_EQ(verdict(later, not_found(), Ending::server_closed, "", true), std::nullopt);
}

TEST(ConnectionOracle, PastTheDiscardBoundAClosingConnectionMayBeReset) {
  // The bound counts from the first byte left unread, which is not before the request.
  const std::string request = "GET /x HTTP/1.0\r\n\r\n";
  const std::string within(lingering_discard_limit - request.size(), '&');
  EXPECT_NE(
      verdict({request + within, false}, not_found("HTTP/1.0"), Ending::server_closed, "", true),
      std::nullopt);
  EXPECT_EQ(verdict({request + within + "&", false}, not_found("HTTP/1.0"), Ending::server_closed,
                    "", true),
            std::nullopt);
}

TEST(ConnectionOracle, AHeadPastItsByteLimitGets431WhateverFollows) {
  // The head's end, if it comes after the limit, and megabytes behind it change nothing.
  const std::string head = "GET / HTTP/1.1\r\nx: " + std::string(head_byte_limit, 'a');
  const std::string too_large =
      "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\n" + std::string(date);
  for (const std::string& behind : {std::string(), "\r\n\r\n" + std::string(4 << 20, '&')}) {
    EXPECT_EQ(verdict({head + behind, false}, too_large, Ending::server_closed), std::nullopt);
    EXPECT_NE(verdict({head + behind, false}, "", Ending::still_open), std::nullopt);
  }
}

TEST(ConnectionOracle, AClientThatStoppedReadingSeesAResetOnlyWhereOneMayCome) {
  // The client read part of the page, so the server may have gone on to any later request.
  const std::string head =
      "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\n"
      "content-length: " +
      std::to_string(page.size()) + "\r\n" + std::string(date);
  const std::string part = head + page.substr(0, 5);
  const ClientMoves preface_behind{"GET / HTTP/1.1\r\n\r\n" + std::string(http2_preface), false};
  EXPECT_EQ(verdict(preface_behind, part, Ending::cut_short, "", true), std::nullopt);
  EXPECT_EQ(verdict(preface_behind, "", Ending::cut_short, "", true), std::nullopt);
  const ClientMoves closing{"GET / HTTP/1.1\r\nconnection: close\r\n\r\nmore", false};
  EXPECT_EQ(verdict(closing, part, Ending::cut_short), std::nullopt);
  EXPECT_NE(verdict(closing, part, Ending::cut_short, "", true), std::nullopt);
  EXPECT_NE(verdict(closing, "", Ending::cut_short, "", true), std::nullopt);
}

TEST(FormText, DecodesByTheUrlencodedRules) {
  const auto decoded = decode_form_body("name=%2541&email=%C3%28&hidden1=a+b%2B");
  ASSERT_TRUE(std::holds_alternative<FormFields>(decoded));
  const auto& fields = std::get<FormFields>(decoded);
  EXPECT_EQ(fields.name, "%41");
  EXPECT_EQ(fields.email, "\xEF\xBF\xBD(");
  EXPECT_EQ(fields.hidden1, "a b+");
  EXPECT_EQ(std::get<std::string>(decode_form_body("email=1&name=2&email=3&name=4")),
            "duplicate field `email`");
  EXPECT_EQ(replace_ill_formed_utf8("\xF0\x9F\x98"), "\xEF\xBF\xBD");
  EXPECT_EQ(replace_ill_formed_utf8("\xE0\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kestrel::expected
