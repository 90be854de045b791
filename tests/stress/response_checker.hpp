// The storm's and the soak's view of the server's answers: an incremental parser of the bytes a
// connection receives that checks every response as far as it can (known status and reason,
// lower-case known headers, one content-length, one date, the allow list on 405, the exact
// refusal texts, every page the same as the first), and counts what it saw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::stress {

// Responses counted by status; the 200s also by what they carried.
struct Tally {
  std::map<int, std::uint64_t> statuses;
  std::uint64_t pages = 0;
  std::uint64_t head_answers = 0;
  std::uint64_t forms_accepted = 0;
};

struct ResponseInfo {
  int status = 0;
  std::size_t content_length = 0;
  bool bodiless = false;  // a HEAD answer: length announced, no body
  std::string content_type;
  std::string allow;
};

class ResponseChecker {
 public:
  // The page as first fetched: every later 200 page must equal it.
  static inline std::string page;

  explicit ResponseChecker(Tally* tally) : tally_(tally) {}

  void expect_head(bool head) { hints_.push_back(head); }
  void use_hints(bool on) { use_hints_ = on; }

  // Returns false once an anomaly is found; anomaly() says what.
  bool feed(std::string_view data);

  // The connection has ended; a 200 page head with nothing after it is a HEAD answer.
  void finish();

  bool idle() const { return state_ == State::head && pos_ == buffer_.size(); }
  bool partial() const { return !idle(); }
  std::size_t finals() const { return finals_; }
  std::size_t interims() const { return interims_; }
  const std::string& anomaly() const { return anomaly_; }
  const std::optional<ResponseInfo>& last() const { return last_; }
  std::string_view unparsed() const { return std::string_view(buffer_).substr(pos_); }

 private:
  enum class State { head, decide, body };

  bool fail(std::string message);
  bool parse();
  void complete(bool bodiless);
  void count(int status);
  bool parse_head(std::string_view head);
  bool check_body(std::string_view body);

  Tally* tally_;
  std::string buffer_;
  std::size_t pos_ = 0;
  State state_ = State::head;
  ResponseInfo current_;
  std::optional<ResponseInfo> last_;
  std::size_t finals_ = 0;
  std::size_t interims_ = 0;
  std::vector<bool> hints_;
  bool use_hints_ = false;
  std::string anomaly_;
};

}  // namespace kestrel::stress
