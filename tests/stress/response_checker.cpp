/*
 * Parses the bytes a connection receives, in whatever pieces they arrive, and checks each response
 * against a fixed set of expected answers. New bytes join a buffer, and a loop over three states
 * consumes it from a read position: a head is validated as a whole, a 200 that announces a length
 * waits until it is clear whether a body follows, and a body is compared once it is complete. A
 * finished response updates the tally and returns the loop to the head state. The first mismatch
 * is stored as the anomaly, and from then on nothing more is parsed.
 */
#include "response_checker.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "http_response.hpp"
#include "printable_bytes.hpp"

namespace kestrel::stress {
namespace {

using testing::is_imf_fixdate;
using testing::printable_bytes;

// Checked even while no reference page is stored, so the first page fetched is not accepted
// blindly.
constexpr std::string_view page_prefix = "\n        <!doctype html>";
constexpr std::string_view text_plain = "text/plain; charset=utf-8";
constexpr std::string_view text_html = "text/html; charset=utf-8";
constexpr std::string_view refusal_415 =
    "Form requests must have `Content-Type: application/x-www-form-urlencoded`";
constexpr std::string_view refusal_413 = "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view refusal_400 =
    "Failed to buffer the request body: error reading a body from connection";
// Only the start is fixed; check_body also wants at least one byte after it.
constexpr std::string_view refusal_422_prefix = "Failed to deserialize form body: ";

// An empty result means the status is not expected at all; parse_head relies on that to reject it.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return {};
  }
}

}  // namespace

bool ResponseChecker::feed(std::string_view data) {
  buffer_.append(data);
  return parse();
}

// Only a 200 waiting in decide with nothing after its head is completed. A cut-off head or body
// stays unconsumed, so partial() still reports it.
void ResponseChecker::finish() {
  if (state_ == State::decide && pos_ == buffer_.size()) complete(true);
}

// Quotes up to 400 bytes from the read position, which is still at the start of the offending head
// or body because pos_ advances only after a check passes. Returning false lets callers return the
// call directly.
bool ResponseChecker::fail(std::string message) {
  anomaly_ =
      std::move(message) + " in: " + printable_bytes(std::string_view(buffer_).substr(pos_), 400);
  return false;
}

bool ResponseChecker::parse() {
  while (anomaly_.empty()) {
    const std::string_view rest = std::string_view(buffer_).substr(pos_);
    if (state_ == State::head) {
      if (rest.empty()) break;
      const std::string_view start = "HTTP/1.";
      // Compares only as many bytes as have arrived: "HTT" is matched against "HTT" and waits for
      // more, while "HTX" fails at once.
      if (rest.substr(0, start.size()) != start.substr(0, std::min(start.size(), rest.size()))) {
        return fail("bytes that do not start a response");
      }
      const std::size_t end = rest.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (rest.size() > 8192) return fail("a response head over 8 KiB");
        break;
      }
      // The end + 2 keeps the last line's CRLF, so every line parse_head sees is terminated and
      // its searches for a line end succeed.
      if (!parse_head(rest.substr(0, end + 2))) return false;
      pos_ += end + 4;
      // An interim answer leaves finals_ alone, so it does not use up the hint of the request it
      // precedes.
      if (current_.status == 100) {
        ++interims_;
        count(100);
        continue;
      }
      if (current_.content_length == 0) {
        complete(false);
      } else if (current_.status == 200) {
        state_ = State::decide;
      } else {
        state_ = State::body;
      }
    } else if (state_ == State::decide) {
      if (rest.empty()) {
        // Hints are indexed by the number of final answers so far, so expect_head must be called
        // once per request, in sending order.
        if (use_hints_ && finals_ < hints_.size() && hints_[finals_]) {
          complete(true);
          continue;
        }
        break;
      }
      // One byte settles it: a page starts with a newline and the next response with 'H'. That
      // byte is not consumed, so the head state reads it again.
      if (rest[0] == 'H') {
        complete(true);
      } else {
        state_ = State::body;
      }
    } else {
      if (rest.size() < current_.content_length) break;
      if (!check_body(rest.substr(0, current_.content_length))) return false;
      pos_ += current_.content_length;
      complete(false);
    }
  }
  // Drops consumed bytes once more than 1 MiB has been read, but only when nothing is left
  // unparsed, so no pending data is lost or moved.
  if (pos_ > 1 << 20 && pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  return anomaly_.empty();
}

void ResponseChecker::complete(bool bodiless) {
  current_.bodiless = bodiless;
  last_ = current_;
  ++finals_;
  count(current_.status);
  // Bodiless must be tested first, since a HEAD answer also announces a nonzero length. A 200 of
  // length 0 can only be an accepted form, as parse_head requires a content type for pages.
  if (tally_ && current_.status == 200) {
    if (bodiless) {
      ++tally_->head_answers;
    } else if (current_.content_length == 0) {
      ++tally_->forms_accepted;
    } else {
      ++tally_->pages;
    }
  }
  state_ = State::head;
}

void ResponseChecker::count(int status) {
  if (tally_) ++tally_->statuses[status];
}

bool ResponseChecker::parse_head(std::string_view head) {
  current_ = ResponseInfo{};
  // "HTTP/1.x NNN Reason\r\n"
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  // "HTTP/1.1 200 " is 13 bytes, so 14 leaves room for at least one reason character and makes the
  // fixed indexes below valid.
  if (line.size() < 14 || (line[7] != '0' && line[7] != '1') || line[8] != ' ' || line[12] != ' ') {
    return fail("a malformed status line");
  }
  int status = 0;
  auto [end, error] = std::from_chars(line.data() + 9, line.data() + 12, status);
  // The end check rejects codes such as "20x", and the lower bound those such as "099".
  if (error != std::errc() || end != line.data() + 12 || status < 100) {
    return fail("a malformed status code");
  }
  if (reason_phrase(status).empty()) return fail("an unexpected status " + std::to_string(status));
  if (line.substr(13) != reason_phrase(status)) return fail("a wrong reason phrase");
  current_.status = status;
  std::string_view headers = head.substr(line_end + 2);
  // Returns before the counts below, because an interim answer carries neither a length nor a
  // date.
  if (status == 100) {
    if (!headers.empty()) return fail("header lines on a 100 Continue");
    if (line[7] != '1') return fail("an HTTP/1.0 100 Continue");
    return true;
  }
  int lengths = 0;
  int dates = 0;
  while (!headers.empty()) {
    const std::size_t eol = headers.find("\r\n");
    const std::string_view field = headers.substr(0, eol);
    headers.remove_prefix(eol + 2);
    const std::size_t colon = field.find(": ");
    if (colon == std::string_view::npos || colon == 0) return fail("a malformed header line");
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = field.substr(colon + 2);
    for (char c : name) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
        return fail("a header name that is not lower case");
      }
    }
    for (char c : value) {
      // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass
      // for control bytes.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t')
        return fail("a control byte in a header");
    }
    if (name == "content-length") {
      ++lengths;
      std::size_t length = 0;
      auto [p, e] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (e != std::errc() || p != value.data() + value.size()) {
        return fail("a malformed content-length");
      }
      current_.content_length = length;
    } else if (name == "date") {
      ++dates;
      if (!is_imf_fixdate(value)) return fail("a malformed date");
    } else if (name == "content-type") {
      current_.content_type = value;
    } else if (name == "allow") {
      current_.allow = value;
    } else if (name == "connection") {
      // Accepted only as keep-alive on an HTTP/1.0 status line.
      if (value != "keep-alive" || line[7] != '0') return fail("an unexpected connection header");
    } else {
      return fail("an unexpected header " + std::string(name));
    }
  }
  // Counting catches duplicates, which would otherwise just overwrite the earlier value.
  if (lengths != 1) return fail("not exactly one content-length");
  if (dates != 1) return fail("not exactly one date");
  const std::size_t length = current_.content_length;
  switch (status) {
    case 200:
      if (current_.content_type.empty() && length == 0) break;  // an accepted form
      if (current_.content_type != text_html) return fail("a 200 that is neither page nor form");
      // Checked here as well as in check_body because a HEAD answer has no body to compare. An
      // empty page means none has been fetched yet.
      if (!page.empty() && length != page.size()) return fail("a page of the wrong length");
      break;
    case 405:
      if (current_.allow != "GET,HEAD,POST") return fail("a 405 without the allow list");
      [[fallthrough]];
    case 404:
    case 414:
    case 431:
      if (length != 0 || !current_.content_type.empty()) return fail("a body on a bare answer");
      break;
    case 400:
      // A 400 comes in two forms: bare, or plain text with a body, which falls through to the
      // refusal rules.
      if (length == 0 && current_.content_type.empty()) break;  // the automatic answer
      [[fallthrough]];
    default:
      if (current_.content_type != text_plain) return fail("a refusal that is not plain text");
      if (length == 0) return fail("an empty refusal");
      break;
  }
  if (!current_.allow.empty() && status != 405) return fail("an allow header off a 405");
  return true;
}

// Receives exactly content_length bytes, so the equality tests also catch text that is too short
// or too long.
bool ResponseChecker::check_body(std::string_view body) {
  switch (current_.status) {
    case 200:
      if (body.substr(0, page_prefix.size()) != page_prefix)
        return fail("a page with the wrong start");
      if (!page.empty() && body != page) return fail("a page that differs from the first one");
      return true;
    case 400:
      return body == refusal_400 || fail("a 400 with an unexpected text");
    case 413:
      return body == refusal_413 || fail("a 413 with an unexpected text");
    case 415:
      return body == refusal_415 || fail("a 415 with an unexpected text");
    case 422:
      if (body.substr(0, refusal_422_prefix.size()) != refusal_422_prefix ||
          body.size() == refusal_422_prefix.size()) {
        return fail("a 422 with an unexpected text");
      }
      return true;
    // Not reached in normal flow, since parse_head already refuses a nonzero length on the
    // remaining statuses.
    default:
      return fail("a body where none belongs");
  }
}

}  // namespace kestrel::stress
