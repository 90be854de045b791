/*
 * Parses received bytes incrementally into responses, so the result does not depend on how the
 * bytes were split between calls. The feed loop collects a head, hands it to take_head, and
 * take_head picks the state that consumes what follows: another head, a kept body, or a body
 * compared with the page. The last element of the response list is the one being filled while a
 * body is under way. The first broken rule is stored and stops parsing for good; finish must come
 * after the last feed to record a cut head.
 */
#include "response_stream.hpp"

#include <algorithm>
#include <utility>

#include "date_value.hpp"
#include "expected_texts.hpp"
#include "printable_bytes.hpp"

namespace kestrel::expected {
namespace {

constexpr std::size_t longest_head = 8192;
constexpr std::size_t longest_kept_body = 4 << 20;

bool is_lower_token(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

ResponseStream::ResponseStream(std::string_view page, std::function<bool(std::size_t)> answers_head)
    : page_(page), answers_head_(std::move(answers_head)) {}

// Only the last response can be incomplete, so at most one is subtracted: three responses with the
// last cut short give 2.
std::size_t ResponseStream::finals() const {
  return responses_.size() - (!responses_.empty() && !responses_.back().complete ? 1 : 0);
}

// Keeps the first fault only, and returns false so that callers can report and leave in one
// statement.
bool ResponseStream::fail(std::string what, std::string_view near) {
  if (fault_.empty()) fault_ = std::move(what) + " at: " + testing::printable_bytes(near, 400);
  return false;
}

bool ResponseStream::feed(std::string_view bytes) {
  // Counts bytes even after a fault, when the loop below no longer parses them.
  bytes_seen_ += bytes.size();
  while (!bytes.empty() && fault_.empty()) {
    switch (state_) {
      case State::head: {
        const std::size_t before = pending_.size();
        // The cap keeps a large chunk, which may be mostly body, from being copied whole into the
        // pending head.
        pending_.append(bytes.substr(0, longest_head + 4));
        constexpr std::string_view start = "HTTP/1.";
        // Both sides are cut to the shorter length, so a partial "HTT" passes while stray bytes
        // after a body fail at once.
        if (pending_.substr(0, start.size()) != start.substr(0, pending_.size())) {
          return fail("bytes that do not start a response", pending_);
        }
        const std::size_t end = pending_.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (pending_.size() > longest_head) return fail("a response head over 8 KiB", pending_);
          bytes.remove_prefix(pending_.size() - before);
          break;
        }
        // Bytes past the empty line belong to the body and stay in the input. With 10 bytes
        // pending and a head of 50, 40 are consumed; the end always lies past the old bytes, or an
        // earlier pass would have found it.
        pending_.resize(end + 4);
        bytes.remove_prefix(pending_.size() - before);
        std::string head = std::move(pending_);
        pending_.clear();
        if (!take_head(head)) return false;
        break;
      }
      case State::body: {
        ReceivedResponse& response = responses_.back();
        // body_left_ is above zero here, because take_head completes zero-length responses itself.
        const std::size_t take = std::min(bytes.size(), body_left_);
        if (response.body.size() + take > longest_kept_body) {
          return fail("a body over 4 MiB that is not the page", response.head);
        }
        response.body.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        body_left_ -= take;
        if (body_left_ == 0) {
          response.complete = true;
          state_ = State::head;
        }
        break;
      }
      case State::page_body: {
        ReceivedResponse& response = responses_.back();
        const std::size_t take = std::min(bytes.size(), page_.size() - page_at_);
        const std::string_view got = bytes.substr(0, take);
        if (got != page_.substr(page_at_, take)) {
          // The pieces have equal length and are known to differ, so the scan stops inside both.
          std::size_t differs = 0;
          while (got[differs] == page_[page_at_ + differs]) ++differs;
          return fail("the page differs from the expected page at byte " +
                          std::to_string(page_at_ + differs),
                      got.substr(differs));
        }
        page_at_ += take;
        bytes.remove_prefix(take);
        if (page_at_ == page_.size()) {
          response.page = true;
          response.complete = true;
          state_ = State::head;
        }
        break;
      }
    }
  }
  return fault_.empty();
}

bool ResponseStream::take_head(std::string_view head) {
  if (head == continue_answer) {
    ++interims_;
    return true;
  }
  std::string_view rest = head;
  if (!rest.starts_with("HTTP/1.0 ") && !rest.starts_with("HTTP/1.1 ")) {
    return fail("a status line without HTTP/1.0 or HTTP/1.1", head);
  }
  rest.remove_prefix(9);
  if (rest.size() < 4 || !is_digit(rest[0]) || !is_digit(rest[1]) || !is_digit(rest[2]) ||
      rest[3] != ' ') {
    return fail("a status line without a three-digit status", head);
  }
  const int status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  rest.remove_prefix(4);
  const std::string_view reason = reason_phrase(status);
  // 100 is accepted only as the exact interim text matched above, not as a final response.
  if (reason.empty() || status == 100) return fail("a status this server never sends", head);
  if (!rest.starts_with(reason) || !rest.substr(reason.size()).starts_with("\r\n")) {
    return fail("a wrong reason phrase", head);
  }
  rest.remove_prefix(reason.size() + 2);

  std::size_t lengths = 0;
  std::size_t dates = 0;
  std::size_t length = 0;
  std::string_view last_name;
  std::string_view type;
  while (!rest.starts_with("\r\n")) {
    // Always found: the head ends with an empty line, and the loop stops on reaching it.
    const std::size_t line_end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 2);
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return fail("a header line without \": \"", head);
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    if (!is_lower_token(name)) return fail("a header name that is not a lower-case token", head);
    for (char c : value) {
      // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
      // count as control bytes.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
        return fail("a control byte in a header value", head);
      }
    }
    last_name = name;
    if (name == "content-length") {
      ++lengths;
      // Nineteen digits always fit in 64 bits, so stoull cannot throw; "0" passes but "007" does
      // not.
      if (value.empty() || value.size() > 19 ||
          !std::all_of(value.begin(), value.end(), is_digit) ||
          (value.size() > 1 && value.front() == '0')) {
        return fail("a content-length that is not a plain number", head);
      }
      length = static_cast<std::size_t>(std::stoull(std::string(value)));
    } else if (name == "date") {
      ++dates;
      if (!testing::is_imf_fixdate(value)) {
        return fail("a date that is not a 29-character IMF-fixdate in GMT", head);
      }
    } else if (name == "content-type") {
      type = value;
    }
  }
  if (lengths != 1) return fail("not exactly one content-length", head);
  if (dates != 1 || last_name != "date") {
    return fail("not exactly one date, or a last header other than date", head);
  }

  ReceivedResponse response;
  response.head = std::string(head);
  response.interims_before = interims_;
  interims_ = 0;
  // Earlier responses are all complete here, so finals() is the new one's index from 0. An empty
  // function means no response is treated as answering HEAD.
  const bool bodiless = answers_head_ && answers_head_(finals());
  responses_.push_back(std::move(response));
  if (bodiless || length == 0) {
    responses_.back().complete = true;
    state_ = State::head;
  } else if (status == 200 && type == html_type && length == page_.size()) {
    page_at_ = 0;
    state_ = State::page_body;
  } else {
    body_left_ = length;
    state_ = State::body;
  }
  return true;
}

void ResponseStream::finish() {
  // A response cut inside its body is already listed as incomplete; only a partial head needs
  // adding. Clearing it makes a second call harmless.
  if (!pending_.empty()) {
    ReceivedResponse cut;
    cut.head = pending_;
    cut.interims_before = interims_;
    interims_ = 0;
    responses_.push_back(std::move(cut));
    pending_.clear();
  }
}

}  // namespace kestrel::expected
