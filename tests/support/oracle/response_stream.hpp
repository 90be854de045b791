// The bytes a connection receives from the server, cut into responses as they arrive. Every
// response must be well formed (a status line with its own reason phrase, lower-case header
// names, one plain content-length, one date that is the last header); the page is compared with
// the expected page as it comes instead of being kept.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::expected {

struct ReceivedResponse {
  std::string head;                 // as received, its empty line included
  std::string body;                 // as received, unless it was the page
  bool page = false;                // the body was the page, byte for byte
  bool complete = false;            // false: the output stopped inside this response
  std::size_t interims_before = 0;  // "100 Continue" answers just before it
};

class ResponseStream {
 public:
  // `page` is what GET / sends, kept by the caller for the stream's life (it is not copied: a
  // stream per connection or per fuzz input would otherwise copy the whole page each time);
  // `answers_head(i)` says whether the i-th final response (from 0) answers a HEAD request, so
  // that no body follows its head.
  ResponseStream(std::string_view page, std::function<bool(std::size_t)> answers_head);

  // Takes the next bytes; false once they break a rule (fault() says which).
  bool feed(std::string_view bytes);

  // The output has ended or stopped here; a response it was inside of stays incomplete.
  void finish();

  const std::vector<ReceivedResponse>& responses() const { return responses_; }
  // "100 Continue" answers after the last final response.
  std::size_t trailing_interims() const { return interims_; }
  const std::string& fault() const { return fault_; }
  // Between responses: nothing of a response has arrived without the rest.
  bool idle() const { return state_ == State::head && pending_.empty(); }
  std::size_t finals() const;
  std::size_t bytes_seen() const { return bytes_seen_; }
  std::string_view page() const { return page_; }

 private:
  enum class State { head, body, page_body };

  bool fail(std::string what, std::string_view near);
  bool take_head(std::string_view head);

  std::string_view page_;
  std::function<bool(std::size_t)> answers_head_;
  State state_ = State::head;
  std::string pending_;  // an unfinished head
  std::vector<ReceivedResponse> responses_;
  std::size_t body_left_ = 0;
  std::size_t page_at_ = 0;
  std::size_t interims_ = 0;
  std::size_t bytes_seen_ = 0;
  std::string fault_;
};

}  // namespace kestrel::expected
