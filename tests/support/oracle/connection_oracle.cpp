/*
 * Works out, from the bytes a client sent, what a server may do with each request, and checks what
 * was received against that. The Predictor walks the input one request at a time and lists several
 * outcomes wherever the server has a choice or timing decides. The Matcher then looks for one path
 * through those outcomes that accounts for the responses, the 100 Continue answers, the printed
 * text and the way the connection ended. The prediction also gives bounds on how many responses to
 * expect, and a readable account for failure messages.
 */
#include "connection_oracle.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "date_value.hpp"
#include "expected_texts.hpp"
#include "form_text.hpp"
#include "observable_limits.hpp"
#include "printable_bytes.hpp"
#include "request_reading.hpp"

namespace kestrel::expected {
namespace {

using testing::printable_bytes;

// The head as the server writes it: the status line, the response's own headers before its
// content-length, the content-length (last when the body is empty, unless `length_first`: a HEAD
// answer keeps it in its place), "connection: keep-alive" for a persistent HTTP/1.0 exchange,
// then the date.
std::string written_head(int status, std::string_view version, const std::vector<std::string>& own,
                         std::size_t length, bool keep_alive, bool length_first) {
  std::string text = status_line(status, version) + "\r\n";
  for (const auto& field : own) text += field + "\r\n";
  const std::string length_field = "content-length: " + std::to_string(length) + "\r\n";
  const std::string keep_alive_field = keep_alive ? "connection: keep-alive\r\n" : "";
  if (length > 0 || length_first) {
    text += length_field + keep_alive_field;
  } else {
    text += keep_alive_field + length_field;
  }
  // The date is a fixed placeholder. The Matcher passes the received head through mask_date before
  // comparing, so the two texts can be equal whatever the clock said.
  return text + "date: <date>\r\n\r\n";
}

// The automatic answer to a refused head: no body, and the connection closes.
Outcome automatic_answer(int status, std::string_view version, std::string why) {
  Outcome o;
  o.response = ExpectedResponse{
      status_line(status, version) + "\r\ncontent-length: 0\r\ndate: <date>\r\n\r\n", "", false};
  o.then = Then::closes;
  o.why = std::move(why);
  return o;
}

Outcome nothing(Then then, std::string why) {
  Outcome o;
  o.then = then;
  o.why = std::move(why);
  return o;
}

// The server lets go of the connection at once: what follows is never read.
Outcome let_go_at_once(std::string why) {
  Outcome o = nothing(Then::closes, std::move(why));
  o.may_reset = true;
  return o;
}

// How much of the body the client sent, judged by the framing. Length framing gives complete or
// unfinished; malformed comes from chunked framing alone.
enum class BodyState { absent, complete, unfinished, malformed };

// Good for one run: run() moves the prediction out. It views the client's bytes without copying
// them, so the moves must outlive it.
class Predictor {
 public:
  Predictor(const ClientMoves& moves, std::size_t page_length)
      : in_(moves.sent), shut_(moves.shut_sending), page_length_(page_length) {}

  Prediction run() {
    for (;;) {
      // Taken before step(), which moves pos_ to the next request when the connection may go on;
      // the discard bound needs the start of the request just predicted.
      const std::size_t start = pos_;
      const bool more = step();
      allow_reset_past_discard_bound(start);
      if (!more) break;
    }
    return std::move(prediction_);
  }

 private:
  // After a closing answer the server drops what the peer sends until its end of stream, up to
  // a bound counted from the first byte it left unread, which lies at or after the request's
  // first byte: only with more than the bound sent from there may it let the peer go at once.
  void allow_reset_past_discard_bound(std::size_t start) {
    // Exactly the bound is still within it: with a request starting at byte 100, input of 100 plus
    // the limit allows no reset, and one byte more does.
    if (in_.size() - start <= lingering_discard_limit) return;
    for (Outcome& o : prediction_.exchanges.back().outcomes) {
      if (o.then == Then::closes || o.then == Then::either) o.may_reset = true;
    }
  }

  // Predicts the exchange at pos_; returns whether the connection may go on after it.
  bool step() {
    Exchange& ex = prediction_.exchanges.emplace_back();
    // A provisional label for messages, made of whatever follows. Once the head is known to be
    // complete it is narrowed to the head, again with at most 4096 bytes.
    ex.request = std::string(in_.substr(pos_, 4096));
    // What follows when there is nothing more to act on: a client that has shut its side gets a
    // close, one that has not may still send.
    const Then idle = shut_ ? Then::closes : Then::waits;
    if (pos_ == in_.size()) {
      ex.outcomes.push_back(nothing(
          idle, shut_ ? "the client shut its side between requests" : "no further request"));
      return false;
    }
    const std::string_view rest = in_.substr(pos_);
    if (first_) {
      if (rest.starts_with(http2_preface)) {
        ex.outcomes.push_back(let_go_at_once("the HTTP/2 preface"));
        return false;
      }
      // The rest is not empty here, so this means a true beginning of the preface, such as its
      // first byte alone. After a shutdown no more can come, and the bytes are read as an ordinary
      // head instead.
      if (http2_preface.starts_with(rest) && !shut_) {
        ex.outcomes.push_back(nothing(Then::waits, "the start of the HTTP/2 preface"));
        return false;
      }
    }
    const HeadReading head = read_head(in_, pos_);
    // A refused head may be answered in the version of the last accepted request or in its own, so
    // each refusal is listed once per version. A first head of HTTP/1.0 gives two outcomes, since
    // last_version_ starts as HTTP/1.1; an unread or equal version gives one.
    std::vector<std::string> auto_versions = {last_version_};
    if (!head.version.empty() && head.version != last_version_) {
      auto_versions.push_back(head.version);
    }
    auto add_automatic = [&](int status, const std::string& why) {
      for (const auto& version : auto_versions) {
        ex.outcomes.push_back(automatic_answer(status, version, why));
      }
    };
    const std::string_view from_line = in_.substr(head.line_start);
    // Covers what the check above does not: a later request, or a request line that does not start
    // right at pos_. In the second case a 400 is accepted as well as letting go.
    if (!first_ || head.line_start > pos_) {
      if (from_line.starts_with(http2_preface)) {
        ex.outcomes.push_back(let_go_at_once("the HTTP/2 preface on a later request"));
        if (first_ || head.line_start > pos_) add_automatic(400, "version HTTP/2.0");
        return false;
      }
      if (!from_line.empty() && http2_preface.starts_with(from_line)) {
        // No return here: the same bytes are also an ordinary head, so the outcomes of a refused
        // or unfinished head are added to this one.
        ex.outcomes.push_back(nothing(idle, "the start of the HTTP/2 preface"));
      }
    }
    if (!head.failures.empty()) {
      // The refusal is certain once the end of the head has arrived, or once a 431 became known
      // exactly at the byte limit counted from this request's start. Short of that the server may
      // still be waiting for the rest, so silence is accepted too.
      const bool certain =
          head.end_arrived ||
          std::any_of(head.failures.begin(), head.failures.end(), [&](const HeadFailure& f) {
            return f.status == 431 && f.known_at == pos_ + head_byte_limit;
          });
      for (const HeadFailure& failure : answerable_failures(head)) {
        add_automatic(failure.status, "a refused head (" + std::to_string(failure.status) +
                                          ", known at byte " + std::to_string(failure.known_at) +
                                          ")");
      }
      if (!certain) ex.outcomes.push_back(nothing(idle, "an unfinished head, already refusable"));
      return false;
    }
    if (!head.complete) {
      ex.outcomes.push_back(nothing(idle, "an unfinished head"));
      return false;
    }
    ex.request = std::string(in_.substr(pos_, std::min<std::size_t>(head.end - pos_, 4096)));
    ex.head_request = head.method == "HEAD";
    return complete_request(ex, head, add_automatic);
  }

  // Fills in the exchange for a readable head in a fixed order: refusals the server might make on
  // its own, then the answer by path and method, then what a client that has shut its side may see
  // instead. Returns whether any outcome lets the connection go on, and only then moves on to the
  // next request.
  template <typename AddAutomatic>
  bool complete_request(Exchange& ex, const HeadReading& head, AddAutomatic& add_automatic) {
    const TargetReading target = read_target(head.target);
    const Framing framing = decide_framing(head);
    if (framing.refused) {
      add_automatic(400, "body framing refused");
      return false;
    }
    if (target.maybe_refused) add_automatic(400, "a target the authority grammar may refuse");
    if (framing.maybe_refused) add_automatic(400, "body framing a strict reader may refuse");
    // Marks where the automatic refusals end. The loops for a shut client start here, so those
    // refusals are not loosened into answers that may be cut.
    const std::size_t automatic_outcomes = ex.outcomes.size();

    // Where the body ends, as far as the client sent it.
    BodyState body = BodyState::absent;
    std::size_t body_end = head.end;
    ChunkedReading chunks;
    if (framing.kind == BodyKind::length) {
      // Compares the declared length with the bytes left instead of adding it to head.end, so a
      // huge length cannot wrap round. The cast below is reached only when the length fits in what
      // was sent. An unfinished body leaves body_end at the end of the head.
      if (in_.size() - head.end >= framing.length) {
        body = BodyState::complete;
        body_end = head.end + static_cast<std::size_t>(framing.length);
      } else {
        body = BodyState::unfinished;
      }
    } else if (framing.kind == BodyKind::chunked) {
      chunks = read_chunked(in_, head.end);
      switch (chunks.end) {
        case ChunkedReading::End::done:
          body = BodyState::complete;
          body_end = chunks.end_offset;
          break;
        case ChunkedReading::End::malformed:
          body = BodyState::malformed;
          break;
        case ChunkedReading::End::unfinished:
          body = BodyState::unfinished;
          break;
      }
    }

    const Persistence persistence = decide_persistence(head);
    const std::string& version = head.version;
    // A request framed both ways: a server may close after answering it, lest the two framings
    // be read differently on the way.
    const bool framed_twice =
        framing.kind == BodyKind::chunked && !head.values("content-length").empty();
    const bool head_request = ex.head_request;
    // An answer that leaves the body unread: the drain rule's last read may or may not finish it.
    auto after_unread_body = [&](bool keep) {
      if (!keep) return Then::closes;
      if (body == BodyState::absent) return Then::goes_on;
      if (body == BodyState::complete) return Then::either;
      return Then::closes;
    };
    // One outcome per persistence the request allows.
    auto answer = [&](int status, const std::vector<std::string>& own, std::string body_text,
                      bool page, std::size_t length, Interim interim, std::string printed,
                      auto then_for, std::string why) {
      for (const bool keep : {true, false}) {
        // A request that allows both gives two rounds of outcomes, one that allows a single course
        // gives one.
        if (keep ? !persistence.may_stay : !persistence.may_close) continue;
        Then then = then_for(keep);
        if (framed_twice && then == Then::goes_on) then = Then::either;
        // An HTTP/1.0 answer says "keep-alive" only when the connection does stay: when the
        // drain rule may close it, the answer goes either way with the header to match.
        std::vector<std::pair<bool, Then>> variants;
        // For instance, an HTTP/1.0 request that may stay, with a complete body left unread, gives
        // one outcome with the header that goes on and one without it that closes. HTTP/1.1 gets a
        // single variant, never with the header.
        if (keep && version == "HTTP/1.0" && then == Then::either) {
          variants = {{true, Then::goes_on}, {false, Then::closes}};
        } else {
          variants = {{keep && version == "HTTP/1.0" && then != Then::closes, then}};
        }
        for (const auto& [keep_alive, variant_then] : variants) {
          for (const bool length_first : {false, true}) {
            // The order of the two fields is in doubt only for a HEAD answer of length 0 that also
            // says keep-alive. In other cases both orders would give the same text, or the second
            // does not apply, so it would be a duplicate or a wrong outcome.
            if (length_first && !(head_request && length == 0 && keep_alive)) continue;
            Outcome o;
            // A HEAD answer declares the length that the body would have, while the expected body
            // is empty and no page is looked for.
            o.response = ExpectedResponse{
                written_head(status, version, own, length, keep_alive, length_first),
                head_request ? "" : body_text, page && !head_request};
            o.interim = interim;
            o.printed = printed;
            o.then = variant_then;
            o.why = why;
            ex.outcomes.push_back(std::move(o));
          }
        }
      }
    };
    // Plain text refusals go through `answer`, so they get the same choices of persistence and
    // keep-alive header as the other answers.
    auto refusal = [&](int status, const std::string& text, Interim interim, auto then_for,
                       std::string why) {
      answer(status, {"content-type: " + std::string(plain_type)}, text, false, text.size(),
             interim, "", then_for, std::move(why));
    };

    // The path is judged before the method: a DELETE of /x is a 404, and a DELETE of / is a 405.
    if (target.path != "/") {
      answer(404, {}, "", false, 0, Interim::never, "", after_unread_body, "a path other than /");
    } else if (head.method == "GET" || head.method == "HEAD") {
      answer(200, {"content-type: " + std::string(html_type)}, "", true, page_length_,
             Interim::never, "", after_unread_body, "the page");
    } else if (head.method == "POST") {
      form_submission(head, framing, body, chunks, refusal, answer, after_unread_body);
    } else {
      answer(405, {"allow: " + std::string(allow_list)}, "", false, 0, Interim::never, "",
             after_unread_body, "a method / does not serve");
    }

    // A body cut short by the peer's shutdown, or one that breaks its framing: no request can
    // follow it, so an answer that the peer stops reading may be let go part-way, or before its
    // first byte when the socket is already full (the connection closes after it anyway).
    if (shut_ && (body == BodyState::unfinished || body == BodyState::malformed)) {
      bool answered = false;
      Interim interim_before = Interim::never;
      for (std::size_t k = automatic_outcomes; k < ex.outcomes.size(); ++k) {
        Outcome& o = ex.outcomes[k];
        if (!o.response) continue;
        o.may_be_cut = true;
        o.then = Then::closes;
        answered = true;
        // If some answer could come after a 100 Continue, that 100 may already have been sent when
        // the answer is dropped, so the dropped outcome tolerates one.
        if (o.interim != Interim::never) interim_before = Interim::maybe;
      }
      if (answered) {
        Outcome dropped =
            nothing(Then::closes, "a peer that stopped reading went away before the answer");
        dropped.interim = interim_before;
        ex.outcomes.push_back(std::move(dropped));
      }
    }

    // The peer going away: a whole request with nothing after it, from a client that has shut
    // its side, may be dropped at any point before its response is written.
    const bool whole = body == BodyState::absent || body == BodyState::complete;
    // Any byte after the request rules this out. A body ending at byte 120 of 120 qualifies, one
    // ending at 120 of 121 does not.
    if (shut_ && whole && body_end == in_.size()) {
      // New outcomes are gathered apart and appended after the loop: growing ex.outcomes here
      // could move its elements and leave `o` dangling.
      std::vector<Outcome> extra;
      for (std::size_t k = automatic_outcomes; k < ex.outcomes.size(); ++k) {
        Outcome& o = ex.outcomes[k];
        if (!o.response) continue;
        o.may_be_cut = true;
        o.then = Then::closes;
        if (o.interim == Interim::always) o.interim = Interim::maybe;
        // Seeing the peer go before the head is written, the answer no longer keeps the
        // connection alive.
        const std::string keep_alive_field = "connection: keep-alive\r\n";
        const std::size_t field = o.response->head.find(keep_alive_field);
        if (field != std::string::npos) {
          Outcome closing = o;
          closing.response->head.erase(field, keep_alive_field.size());
          extra.push_back(std::move(closing));
        }
        // Dropped answers come in two forms when the request prints something: the peer may be
        // seen to go before the text is printed or after it, and both must match.
        Outcome dropped = nothing(Then::closes, "the peer went away before the answer");
        dropped.interim = o.interim == Interim::never ? Interim::never : Interim::maybe;
        extra.push_back(dropped);
        if (!o.printed.empty()) {
          dropped.printed = o.printed;
          extra.push_back(std::move(dropped));
        }
      }
      for (auto& o : extra) ex.outcomes.push_back(std::move(o));
    }

    const bool goes_on = std::any_of(ex.outcomes.begin(), ex.outcomes.end(), [](const Outcome& o) {
      return o.then == Then::goes_on || o.then == Then::either;
    });
    // One outcome that may go on is enough to predict the next request. Such an outcome exists
    // only with an absent or complete body, so body_end is the true start of what follows. After
    // the changes for a shut client with a whole, final request, none goes on and the prediction
    // ends here.
    if (goes_on) {
      pos_ = body_end;
      first_ = false;
      last_version_ = version;
    }
    return goes_on;
  }

  // Refusals are tried in the order that decides which one shows: content type, size,
  // completeness, then decoding. A body of the wrong type is a 415 even if it is also too large.
  // Outcomes that answer before the body is read use after_unread_body; those that need all of it
  // follow the persistence alone.
  template <typename Refusal, typename Answer, typename AfterUnread>
  void form_submission(const HeadReading& head, const Framing& framing, BodyState body,
                       const ChunkedReading& chunks, Refusal& refusal, Answer& answer,
                       AfterUnread& after_unread_body) {
    const auto types = head.values("content-type");
    if (types.empty() || !is_form_content_type(types.front())) {
      refusal(415, std::string(unsupported_type_text), Interim::never, after_unread_body,
              "not the form content type");
      return;
    }
    const ContinueWish wish = wants_continue(head);
    Interim interim = Interim::never;
    // A 100 Continue is certain only when the wish is certain and the length is declared; with
    // chunked framing it stays a maybe. Without a body to wait for, none is expected.
    if (wish.possible && framing.kind != BodyKind::none) {
      interim = wish.certain && framing.kind == BodyKind::length ? Interim::always : Interim::maybe;
    }
    auto closes = [](bool) { return Then::closes; };
    auto as_persistence = [](bool keep) { return keep ? Then::goes_on : Then::closes; };
    auto unreadable = [&](Interim shown, const std::string& why) {
      refusal(400, std::string(unreadable_body_text), shown, closes, why);
    };
    // With the client still able to send, the server just waits. After a shutdown the missing part
    // cannot come, so the same state becomes a 400 that closes. Waiting outcomes are parked
    // because this function has no hold on the exchange; flush_waiting must follow to add them.
    auto waits_for_more = [&](Interim shown) {
      if (shut_) {
        unreadable(shown, "the body ends early");
      } else {
        Outcome o = nothing(Then::waits, "waiting for the rest of the body");
        o.interim = shown;
        answer_waiting_.push_back(std::move(o));
      }
    };
    std::string content;
    if (framing.kind == BodyKind::length) {
      // The limit is held against bytes that arrived, not against the declared length. A body
      // declared 10 over the limit, of which exactly the limit was sent, is still waited for or
      // found cut short; one byte more sent makes it a 413, even though the body is unfinished.
      const std::size_t available =
          std::min<std::size_t>(static_cast<std::size_t>(framing.length), in_.size() - head.end);
      if (available > body_limit) {
        refusal(413, std::string(too_large_text), interim, after_unread_body,
                "a body over the limit");
        return;
      }
      if (body != BodyState::complete) {
        waits_for_more(interim);
        flush_waiting();
        return;
      }
      content = std::string(in_.substr(head.end, static_cast<std::size_t>(framing.length)));
    } else if (framing.kind == BodyKind::chunked) {
      // Comes before the checks for malformed and unfinished chunks: content already over the
      // limit is refused for its size, whatever state the rest is in.
      if (chunks.content.size() > body_limit) {
        refusal(413, std::string(too_large_text), interim, after_unread_body,
                "a chunked body over the limit");
        return;
      }
      for (std::size_t at : chunks.may_refuse_at) {
        // Adds a possible 400 without returning, since a lenient reader carries on; the outcome
        // for the body as a whole is added below.
        if (at <= body_limit) unreadable(Interim::maybe, "chunk syntax a strict reader may refuse");
      }
      if (body == BodyState::malformed) {
        unreadable(interim, "a malformed chunked body");
        return;
      }
      if (body == BodyState::unfinished) {
        waits_for_more(interim);
        flush_waiting();
        return;
      }
      content = chunks.content;
    }
    const auto decoded = decode_form_body(content);
    // Both results come after the whole body was read, so neither depends on the drain rule: a
    // form that cannot be decoded gets a 422 and can still leave the connection open.
    if (const auto* fields = std::get_if<FormFields>(&decoded)) {
      answer(200, {}, "", false, 0, interim, printed_lines(*fields), as_persistence,
             "an accepted form");
    } else {
      refusal(422, undecodable_text(std::get<std::string>(decoded)), interim, as_persistence,
              "a form body that is no record");
    }
  }

  void flush_waiting() {
    Exchange& ex = prediction_.exchanges.back();
    for (auto& o : answer_waiting_) ex.outcomes.push_back(std::move(o));
    answer_waiting_.clear();
  }

  std::string_view in_;
  bool shut_;
  std::size_t page_length_;
  // The start of the request being predicted. It, first_ and last_version_ change together, and
  // only when the connection may go on.
  std::size_t pos_ = 0;
  bool first_ = true;
  std::string last_version_ = "HTTP/1.1";
  std::vector<Outcome> answer_waiting_;
  Prediction prediction_;
};

const char* then_name(Then then) {
  switch (then) {
    case Then::goes_on:
      return "goes on";
    case Then::closes:
      return "closes";
    case Then::either:
      return "goes on or closes";
    case Then::waits:
      return "waits";
  }
  return "?";
}

std::string describe_outcome(const Outcome& o) {
  std::string text = o.why + ": ";
  if (o.interim == Interim::always) text += "100 Continue, then ";
  if (o.interim == Interim::maybe) text += "perhaps 100 Continue, then ";
  if (o.response) {
    text += printable_bytes(o.response->head, 300);
    if (o.response->page) text += " + the page";
    if (!o.response->body.empty()) text += " + " + printable_bytes(o.response->body, 200);
  } else {
    text += "no response";
  }
  if (o.may_be_cut) text += " (may be cut short)";
  if (o.may_reset) text += " (may let go at once, input unread)";
  if (!o.printed.empty()) text += "; prints " + printable_bytes(o.printed, 100);
  return text + "; then " + then_name(o.then);
}

bool interims_fit(Interim interim, std::size_t count) {
  switch (interim) {
    case Interim::never:
      return count == 0;
    case Interim::always:
      return count == 1;
    case Interim::maybe:
      return count <= 1;
  }
  return false;
}

// The part of a head before its date value: what a head cut short can be compared on.
std::string_view before_date(std::string_view head) {
  // With no date line the search gives npos and the whole head is returned, which is what a head
  // cut earlier needs.
  return head.substr(0, head.find("\r\ndate: "));
}

// Searches depth first: i counts exchanges, j counts responses, and the text printed so far is
// passed along by each path. It holds references only, so the prediction and what was received
// must outlive it.
class Matcher {
 public:
  Matcher(const Prediction& prediction, const Received& received)
      : p_(prediction), r_(received), rs_(*received.responses) {}

  std::optional<std::string> run() {
    if (match(0, 0, "")) return std::nullopt;
    return failure_;
  }

 private:
  void note(std::size_t i, std::size_t j, const std::string& what) {
    // The message kept is that of the path that explained the most responses. A failure at the
    // second response (depth 3) replaces one at the first (depth 1), a later one at the first is
    // ignored, and equals are joined with "or".
    const std::size_t depth = j * 2 + 1;
    if (!failure_.empty() && depth < depth_) return;
    if (depth == depth_ && !failure_.empty()) {
      failure_ += "\n  or: " + what;
      return;
    }
    depth_ = depth;
    failure_ = "response " + std::to_string(j + 1) + ", to request " + std::to_string(i + 1);
    if (i < p_.exchanges.size()) {
      failure_ += " (" + printable_bytes(p_.exchanges[i].request, 300) + ")";
    }
    failure_ += ": " + what;
  }

  std::string got_text(std::size_t j) const {
    if (j >= rs_.size()) return "nothing";
    const ReceivedResponse& got = rs_[j];
    std::string text = printable_bytes(got.head, 300);
    if (got.page) text += " + the page";
    if (!got.body.empty()) text += " + " + printable_bytes(got.body, 200);
    if (!got.complete) text += " (cut short)";
    if (got.interims_before) text += " after " + std::to_string(got.interims_before) + " 100s";
    return text;
  }

  bool printed_fits(const std::string& printed, bool final) const {
    // A null text means that the output is not checked. In the middle of a path, or when the
    // client stopped reading, the expected text need only be a beginning of what was printed; at a
    // proper end the two must be equal.
    if (!r_.printed) return true;
    if (final && r_.ending != Ending::cut_short) return printed == *r_.printed;
    return r_.printed->starts_with(printed);
  }

  // Whether a reset may come from exchange i on: the client stopped reading, so the server may
  // have gone on to any of the requests after.
  bool reset_possible_from(std::size_t i) const {
    for (; i < p_.exchanges.size(); ++i) {
      for (const Outcome& o : p_.exchanges[i].outcomes) {
        if (o.may_reset) return true;
      }
    }
    return false;
  }

  // Accepts the end of a path: no response left over, an ending that agrees with `closing`, no
  // unexplained reset, and the right output. The order decides which complaint is reported. A
  // client that stopped reading passes both ending checks, since it did not see how the connection
  // ended.
  bool end_here(std::size_t i, std::size_t j, const std::string& printed, bool closing,
                const std::string& why, bool may_reset = false) {
    if (j != rs_.size()) {
      note(i, j, "a response where none may come (" + why + "); got " + got_text(j));
      return false;
    }
    if (r_.ending == Ending::still_open && closing) {
      note(i, j, "the connection stays open, but must close (" + why + ")");
      return false;
    }
    if (r_.ending == Ending::server_closed && !closing) {
      note(i, j, "the server closed the connection, which must stay open (" + why + ")");
      return false;
    }
    if (r_.reset && !may_reset) {
      note(i, j,
           "the server let go of the connection with input unread or still coming, where it "
           "must stop sending and read to the peer's end of stream (" +
               why + "): over TCP a reset, which may take away the answer");
      return false;
    }
    if (!printed_fits(printed, true)) {
      note(i, j,
           "standard output shows " + printable_bytes(r_.printed ? *r_.printed : "", 300) +
               ", expected " + printable_bytes(printed, 300));
      return false;
    }
    return true;
  }

  bool match(std::size_t i, std::size_t j, const std::string& printed) {
    if (!printed_fits(printed, false)) {
      note(i, j,
           "standard output shows " + printable_bytes(r_.printed ? *r_.printed : "", 300) +
               ", which does not start with " + printable_bytes(printed, 300));
      return false;
    }
    if (i == p_.exchanges.size()) return end_here(i, j, printed, true, "no request left");
    // A client that stopped reading leaves the remaining requests unexplained, which is fine. A
    // reset still needs a reason: some outcome from here on must allow one.
    if (j == rs_.size() && r_.ending == Ending::cut_short) {
      if (!r_.reset || reset_possible_from(i)) return true;
      note(i, j, "a reset, where no request from here on lets the server go at once");
      return false;
    }
    for (const Outcome& o : p_.exchanges[i].outcomes) {
      // The first outcome that leads to a full match is enough. Those that fail leave their notes
      // behind, and these are used only if every path fails.
      if (try_outcome(i, j, printed, o)) return true;
    }
    return false;
  }

  bool try_outcome(std::size_t i, std::size_t j, const std::string& printed, const Outcome& o) {
    if (!o.response) {
      // Trailing 100s are checked only once the responses are used up. If one is left over,
      // end_here reports it instead.
      if (j == rs_.size() && !interims_fit(o.interim, r_.trailing_interims) &&
          r_.ending != Ending::cut_short) {
        note(i, j,
             std::to_string(r_.trailing_interims) + " trailing 100 Continue answers, for " +
                 describe_outcome(o));
        return false;
      }
      return end_here(i, j, printed + o.printed, o.then == Then::closes, o.why, o.may_reset);
    }
    if (j == rs_.size()) {
      note(i, j, "no response; expected " + describe_outcome(o));
      return false;
    }
    const ReceivedResponse& got = rs_[j];
    const bool cut_allowed = o.may_be_cut || r_.ending == Ending::cut_short;
    // Where the answer may be cut, or the client stopped reading, zero or one 100 Continue is
    // accepted, whatever the outcome itself asks for.
    if (!interims_fit(cut_allowed ? Interim::maybe : o.interim, got.interims_before)) {
      note(i, j,
           "got " + got_text(j) + "; the wrong number of 100 Continue answers for " +
               describe_outcome(o));
      return false;
    }
    bool same = false;
    if (got.complete) {
      // Page answers are compared by the `page` flag alone; other bodies must be equal byte for
      // byte.
      same = testing::mask_date(got.head) == o.response->head &&
             (o.response->page ? got.page : (!got.page && got.body == o.response->body));
    } else if (cut_allowed && j + 1 == rs_.size()) {
      const std::string_view expected_head = o.response->head;
      if (got.head.find("\r\n\r\n") == std::string::npos) {
        // Cut before the date's value: inside the line before it, or inside "\r\ndate: ".
        const std::string_view part = before_date(got.head);
        // A received head that stops at "\r\nda" has no date line to cut off, so the expected text
        // needs that line's beginning for the prefix test to pass. A head cut inside the date's
        // value is trimmed before the line first, because a partial date cannot be masked.
        const std::string up_to_date = std::string(before_date(expected_head)) + "\r\ndate: ";
        same = std::string_view(up_to_date).starts_with(part);
      } else {
        same = testing::mask_date(got.head) == expected_head &&
               (o.response->page || o.response->body.starts_with(got.body));
      }
    }
    if (!same) {
      note(i, j, "got " + got_text(j) + "; expected " + describe_outcome(o));
      return false;
    }
    const std::string now_printed = printed + o.printed;
    if (!got.complete) {
      // Cut short by the client's reading, the server may have gone on to later requests.
      const bool may_reset =
          o.may_reset || (r_.ending == Ending::cut_short && reset_possible_from(i + 1));
      return end_here(i, j + 1, now_printed, true, "a response cut short", may_reset);
    }
    switch (o.then) {
      case Then::goes_on:
        return match(i + 1, j + 1, now_printed);
      case Then::closes:
        return end_here(i + 1, j + 1, now_printed, true, o.why + ", which closes the connection",
                        o.may_reset);
      case Then::either:
        // A further response proves that the connection went on. Without one both readings are
        // possible: it stayed and the next exchange explains the silence, or it closed here.
        if (j + 1 < rs_.size()) return match(i + 1, j + 1, now_printed);
        return match(i + 1, j + 1, now_printed) ||
               end_here(i + 1, j + 1, now_printed, true, o.why + ", then the drain rule closes",
                        o.may_reset);
      case Then::waits:
        break;
    }
    return false;
  }

  const Prediction& p_;
  const Received& r_;
  const std::vector<ReceivedResponse>& rs_;
  std::string failure_;
  std::size_t depth_ = 0;
};

}  // namespace

// An index past the last predicted exchange gives false.
bool Prediction::answers_head(std::size_t i) const {
  return i < exchanges.size() && exchanges[i].head_request;
}

// The number of responses sure to come. An exchange counts when each of its outcomes has a
// response that cannot be cut, and counting goes on only if each also keeps the connection. If the
// first of two answered requests may either stay or close, this gives 1, while most_responses
// gives 2.
std::size_t Prediction::responses_owed() const {
  std::size_t owed = 0;
  for (const Exchange& ex : exchanges) {
    const bool answered = std::all_of(ex.outcomes.begin(), ex.outcomes.end(),
                                      [](const Outcome& o) { return o.response && !o.may_be_cut; });
    if (!answered) break;
    ++owed;
    const bool goes_on = std::all_of(ex.outcomes.begin(), ex.outcomes.end(),
                                     [](const Outcome& o) { return o.then == Then::goes_on; });
    if (!goes_on) break;
  }
  return owed;
}

// The upper bound: one outcome with a response is enough to count an exchange, and one that may go
// on is enough to look at the next.
std::size_t Prediction::most_responses() const {
  std::size_t most = 0;
  for (const Exchange& ex : exchanges) {
    if (std::any_of(ex.outcomes.begin(), ex.outcomes.end(),
                    [](const Outcome& o) { return o.response.has_value(); })) {
      ++most;
    }
    const bool may_go_on = std::any_of(
        ex.outcomes.begin(), ex.outcomes.end(),
        [](const Outcome& o) { return o.then == Then::goes_on || o.then == Then::either; });
    if (!may_go_on) break;
  }
  return most;
}

std::string Prediction::describe() const {
  std::string text;
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    text += "request " + std::to_string(i + 1) + ": " + printable_bytes(exchanges[i].request, 300) +
            "\n";
    for (const Outcome& o : exchanges[i].outcomes) text += "  - " + describe_outcome(o) + "\n";
  }
  return text;
}

Prediction predict(const ClientMoves& moves, std::size_t page_length) {
  return Predictor(moves, page_length).run();
}

std::optional<std::string> check(const Prediction& prediction, const Received& received) {
  return Matcher(prediction, received).run();
}

// Only points at the stream's responses and the printed text, which must stay unchanged during the
// call. Passing null for `printed` leaves the output unchecked.
std::optional<std::string> check(const Prediction& prediction, const ResponseStream& stream,
                                 Ending ending, const std::string* printed) {
  Received received;
  received.responses = &stream.responses();
  received.trailing_interims = stream.trailing_interims();
  received.ending = ending;
  received.printed = printed;
  return check(prediction, received);
}

}  // namespace kestrel::expected
