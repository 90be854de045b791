/*
 * Renders a response head as text straight into the caller's buffer, with no allocation. Both
 * writers build a HeadText over that buffer, stream the status line and headers through it, and
 * end with finish(), which adds the empty line. A piece that does not fit sets a flag instead of
 * stopping the writer, so callers check just the final length, where 0 means the head is unusable.
 */
#include "http/response_head_writer.hpp"

#include <charconv>
#include <cstring>

#include "http/reason_phrase.hpp"

namespace kestrel {
namespace {

// Text written into a caller's buffer of known size. What does not fit is refused: the text
// is marked as overflowed, and finish() reports it.
class HeadText {
 public:
  explicit HeadText(std::span<char> out)
      : start_(out.data()), at_(out.data()), end_(out.data() + out.size()) {}
  HeadText& operator<<(std::string_view text) {
    // The room is checked before copying: with 3 bytes left, a 4-byte text is dropped whole. A
    // shorter text after it may still be written, so the flag must stay set once raised.
    if (text.size() > static_cast<std::size_t>(end_ - at_)) {
      overflowed_ = true;
      return *this;
    }
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
    return *this;
  }
  HeadText& operator<<(std::uint64_t number) {
    auto [end, error] = std::to_chars(at_, end_, number);
    if (error != std::errc()) {
      overflowed_ = true;
    } else {
      at_ = end;
    }
    return *this;
  }
  void status_line(HttpVersion version, std::uint16_t status) {
    *this << (version == HttpVersion::http10 ? "HTTP/1.0 " : "HTTP/1.1 ")
          << static_cast<std::uint64_t>(status) << " " << reason_phrase(status) << "\r\n";
  }
  void header(std::string_view name, std::string_view value) {
    *this << name << ": " << value << "\r\n";
  }
  void date(std::string_view date) { header("date", date); }
  // The length of the text, or 0 when some of it did not fit.
  std::size_t finish() {
    *this << "\r\n";
    return overflowed_ ? 0 : static_cast<std::size_t>(at_ - start_);
  }

 private:
  char* start_;
  char* at_;
  char* end_;
  bool overflowed_ = false;
};

}  // namespace

std::size_t write_response_head(const Response& response, const HeadWriteOptions& options,
                                std::span<char> out) {
  HeadText text(out);
  text.status_line(options.version, response.status);
  // A HEAD response may have lost its body while its length still counts, so a content-length of
  // 42 is written as 42, in its place among the headers.
  const bool empty_body = options.head_request ? false : response.body.empty();
  bool length_written_last = false;
  for (std::size_t i = 0; i < response.header_count; ++i) {
    const ResponseHeader& header = response.headers[i];
    if (header.name == content_length_name) {
      if (empty_body) {
        length_written_last = true;  // moves behind every other header
      } else {
        text << content_length_name << ": " << response.content_length << "\r\n";
      }
      continue;
    }
    text.header(header.name, header.value);
  }
  if (options.add_keep_alive) text.header("connection", "keep-alive");
  // Written when the response carried a content-length header; an empty body alone does not add
  // one.
  if (length_written_last) text.header(content_length_name, "0");
  if (!response.find_header("date")) text.date(options.date);
  return text.finish();
}

std::size_t write_automatic_answer(std::uint16_t status, HttpVersion version, std::string_view date,
                                   std::span<char> out) {
  HeadText text(out);
  text.status_line(version, status);
  text.header(content_length_name, "0");
  text.date(date);
  return text.finish();
}

}  // namespace kestrel
