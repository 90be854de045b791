// Reading requests from the bytes a client sent, as the server's edge rules say they are read:
// the head (with every refusal it earns and from which byte on the server can know of it), the
// body framing, and a chunked body. Written from those rules, not from the server's parsers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::expected {

struct HeaderField {
  std::string name;   // lower case
  std::string value;  // without the spaces and tabs around it
};

// A refusal of a head: 400, 414 or 431.
struct HeadFailure {
  int status = 400;
  // The failure can be known once the input holds this many bytes.
  std::size_t known_at = 0;
};

struct HeadReading {
  bool complete = false;              // the empty line arrived and nothing is refused
  bool end_arrived = false;           // the empty line arrived
  std::size_t start = 0;              // first byte, leading empty lines included
  std::size_t line_start = 0;         // first byte of the request line
  std::size_t end = 0;                // just past the empty line that ends a complete head
  std::vector<HeadFailure> failures;  // in the order of known_at
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.0" or "HTTP/1.1" when the request line is whole and good
  std::vector<HeaderField> fields;

  // The values of the fields called `name` (lower case), in order.
  std::vector<std::string_view> values(std::string_view name) const;
};

// Reads the head that starts at `start` in `input`.
HeadReading read_head(std::string_view input, std::size_t start);

// The failures a server may answer for, one of each status: which of several it meets first is
// its own affair, as long as it could know of it before the head's byte limit.
std::vector<HeadFailure> answerable_failures(const HeadReading& head);

// How a request target routes, or that it is refused.
struct TargetReading {
  bool certainly_refused = false;
  bool maybe_refused = false;  // the grammar of schemes and authorities leaves room
  std::string path;            // the path that routing compares with "/"
};
TargetReading read_target(std::string_view target);

enum class BodyKind { none, length, chunked };

struct Framing {
  BodyKind kind = BodyKind::none;
  unsigned long long length = 0;
  bool refused = false;        // 400
  bool maybe_refused = false;  // left open by the rules; 400 or the framing above
};
Framing decide_framing(const HeadReading& head);

// Whether the connection stays open after this request: the answers allowed.
struct Persistence {
  bool may_stay = false;
  bool may_close = false;
};
Persistence decide_persistence(const HeadReading& head);

// Whether the request asks for the interim answer before its body: certainly, or perhaps.
struct ContinueWish {
  bool certain = false;
  bool possible = false;
};
ContinueWish wants_continue(const HeadReading& head);

// A chunked body read from `start`: its content as far as it goes, and how it ended.
struct ChunkedReading {
  enum class End { done, malformed, unfinished } end = End::unfinished;
  std::string content;
  std::size_t end_offset = 0;  // just past the body, when done
  // Points where a strict reader may refuse what a lenient one skips: the content length there.
  std::vector<std::size_t> may_refuse_at;
};
ChunkedReading read_chunked(std::string_view input, std::size_t start);

// Whether `value` (a "content-type" value) names the form content type for the form handler.
bool is_form_content_type(std::string_view value);

}  // namespace kestrel::expected
