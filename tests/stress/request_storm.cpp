// request_storm: a structure-aware end-to-end fuzz client for kestrel_demo.
//
// Storm mode (the default) generates HTTP/1.x requests from a grammar (methods, targets in every
// form, versions, header lines, body framing and form bodies, well-formed and not), mutates some
// of them, and sends them over parallel connections to the server on 127.0.0.1:3000: split into
// several sends at random byte boundaries, pipelined or one at a time, and sometimes cut off,
// reset or half-closed. Whatever comes back is parsed and checked as far as it can be. After
// every batch a fresh connection checks that GET / is still answered with the whole page, and
// (with --pid) that the server process is still alive.
//
// Everything a connection sends follows from the seed and the connection's number, so one
// connection can be replayed alone: --seed S --replay N prints its bytes and what came back.
//
// Soak mode (--soak SECONDS) drives steady, valid traffic instead: GET /, HEAD /, form posts
// with distinct values and 404s over many keep-alive connections plus some connect-per-request
// ones, samples the server's resident memory, and at the end checks that the memory stayed flat
// and that every accepted submission's two lines are in the server's standard output.
//
// Only the standard library and POSIX. Every wait has a deadline.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint16_t server_port = 3000;
constexpr std::string_view page_prefix = "\n        <!doctype html>";
constexpr std::size_t body_limit = 2'097'152;
constexpr std::size_t head_limit = 417'792;
constexpr std::size_t target_limit = 65'534;
constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view text_plain = "text/plain; charset=utf-8";
constexpr std::string_view text_html = "text/html; charset=utf-8";
constexpr std::string_view refusal_415 =
    "Form requests must have `Content-Type: application/x-www-form-urlencoded`";
constexpr std::string_view refusal_413 = "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view refusal_400 =
    "Failed to buffer the request body: error reading a body from connection";
constexpr std::string_view refusal_422_prefix = "Failed to deserialize form body: ";

long long ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

double seconds_since(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// Printable form of raw bytes, shortened in the middle when long.
std::string escaped(std::string_view bytes, std::size_t limit = 600) {
  std::string out;
  auto append = [&out](std::string_view part) {
    for (unsigned char c : part) {
      switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
          if (c < 0x20 || c >= 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
  };
  if (bytes.size() <= limit) {
    append(bytes);
  } else {
    append(bytes.substr(0, limit / 2));
    out += "...(" + std::to_string(bytes.size() - limit) + " bytes)...";
    append(bytes.substr(bytes.size() - limit / 2));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reproducible randomness: xoshiro256** seeded through splitmix64.

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    for (auto& word : state_) word = splitmix64(seed);
  }

  std::uint64_t next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }

  // Uniform in [0, n); n == 0 gives 0.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  // Uniform in [low, high].
  std::size_t between(std::size_t low, std::size_t high) { return low + below(high - low + 1); }
  bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }
  char byte() { return static_cast<char>(next() & 0xFF); }

  // Index chosen with the given relative weights.
  std::size_t weighted(std::initializer_list<unsigned> weights) {
    unsigned total = 0;
    for (unsigned w : weights) total += w;
    std::size_t roll = below(total);
    std::size_t index = 0;
    for (unsigned w : weights) {
      if (roll < w) return index;
      roll -= w;
      ++index;
    }
    return index - 1;
  }

  template <typename T>
  const T& pick(std::initializer_list<T> items) {
    return items.begin()[below(items.size())];
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<std::uint64_t, 4> state_{};
};

std::uint64_t connection_seed(std::uint64_t seed, std::uint64_t id) {
  std::uint64_t state = seed ^ (id * 0xD1B54A32D192ED03ULL);
  splitmix64(state);
  return splitmix64(state);
}

// ---------------------------------------------------------------------------------------------
// The request grammar.

struct GeneratedRequest {
  std::string bytes;
  // Unmutated, complete, and framed exactly: once its bytes have arrived the server owes an
  // answer (or a close), and the next request starts right after it.
  bool pristine = true;
  bool head = false;
};

constexpr std::string_view token_chars =
    "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr char interesting_list[] = "\r\n \t:\0\x7f\xff\x80" "09a%?#/<`\";,=&+";
constexpr std::string_view interesting_bytes(interesting_list, sizeof interesting_list - 1);

class RequestGrammar {
 public:
  // A tame grammar makes only well-formed requests (methods, targets and headers that parse,
  // exact framing, no mutations), so that long pipelines get past their first few requests.
  RequestGrammar(Rng& rng, bool tame) : rng_(rng), tame_(tame) {}

  GeneratedRequest request() {
    GeneratedRequest out;
    eol_ = rng_.weighted({85, 12, 3}) == 0 ? "\r\n" : "\n";
    const bool mixed_eol = rng_.chance(0.03);

    std::string head;
    if (rng_.chance(0.04)) {
      for (std::size_t i = rng_.between(1, 3); i > 0; --i) head += eol_;
    }
    const std::string method = make_method();
    out.head = method == "HEAD";
    const std::string version = make_version();
    head += method;
    head += rng_.chance(0.01) ? rng_.pick<std::string_view>({"  ", "\t", ""}) : " ";
    head += make_target();
    head += rng_.chance(0.01) ? rng_.pick<std::string_view>({"  ", "\t", ""}) : " ";
    head += version;
    head += eol_;

    lines_.clear();
    if (rng_.chance(0.85)) header("host", "127.0.0.1:3000");
    add_connection_headers();
    add_random_headers();
    if (rng_.chance(0.12)) header("expect", expect_value());

    const bool post = method == "POST" || method == "post";
    if (post ? rng_.chance(0.9) : rng_.chance(0.08)) add_content_type();

    std::string body;
    add_body(post, body, out.pristine);

    if (!lines_.empty() && rng_.chance(0.5)) {
      std::swap(lines_[rng_.below(lines_.size())], lines_.back());
    }
    for (auto& line : lines_) {
      head += line;
      head += mixed_eol && rng_.chance(0.5) ? (eol_ == "\n" ? "\r\n" : "\n") : eol_;
    }
    head += eol_;
    out.bytes = std::move(head);
    out.bytes += body;

    if (!tame_ && rng_.chance(0.2)) {
      mutate(out.bytes);
      out.pristine = false;
    }
    return out;
  }

 private:
  std::string make_method() {
    if (tame_) {
      return rng_.pick<std::string>({"GET", "GET", "GET", "HEAD", "POST", "POST", "POST", "PUT",
                                     "OPTIONS", "get"});
    }
    switch (rng_.weighted({30, 10, 28, 3, 2, 2, 2, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1})) {
      case 0: return "GET";
      case 1: return "HEAD";
      case 2: return "POST";
      case 3: return "PUT";
      case 4: return "DELETE";
      case 5: return "OPTIONS";
      case 6: return "PATCH";
      case 7: return "CONNECT";
      case 8: return "TRACE";
      case 9: return "get";
      case 10: return "post";
      case 11: return "FOO";
      case 12: return rng_.pick<std::string>({"G@T", "GE(T", "G\"ET", "GET/", "\x80GET"});
      case 13: return "";
      case 14: return std::string(rng_.between(100, 5000), 'A');
      case 15: return "head";
      default: {
        std::string method;
        for (std::size_t i = rng_.between(1, 10); i > 0; --i) {
          method += rng_.chance(0.9) ? token_chars[rng_.below(token_chars.size())] : rng_.byte();
        }
        return method;
      }
    }
  }

  std::string make_version() {
    if (tame_) return rng_.chance(0.75) ? "HTTP/1.1" : "HTTP/1.0";
    switch (rng_.weighted({62, 22, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1})) {
      case 0: return "HTTP/1.1";
      case 1: return "HTTP/1.0";
      case 2: return "HTTP/1.2";
      case 3: return "HTTP/2.0";
      case 4: return "HTTP/0.9";
      case 5: return "http/1.1";
      case 6: return "HTTP/1.1 ";
      case 7: return "HTTP/1.10";
      case 8: return "HTTP/1.";
      case 9: return "HTTP/";
      case 10: return "";
      default: return std::string("HTTP/1.1\0", 9);
    }
  }

  std::string random_text(std::size_t length, std::string_view alphabet) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[rng_.below(alphabet.size())];
    return text;
  }

  std::string query_text() {
    return random_text(rng_.between(0, 24), "abcxyz019=&%+-._~!$'()*,;:@/?");
  }

  std::string make_target() {
    if (tame_) {
      switch (rng_.weighted({60, 10, 10, 5, 5, 5, 5})) {
        case 0: return "/";
        case 1: return "/?" + query_text();
        case 2: return rng_.pick<std::string>({"/missing", "/a/b/c", "/index.html", "/\""});
        case 3: return "*";
        case 4: return "http://127.0.0.1:3000/";
        case 5: return "127.0.0.1:3000";
        default: return "/#" + query_text();
      }
    }
    switch (rng_.weighted({40, 8, 8, 4, 5, 4, 3, 2, 2, 2, 2, 2, 2, 3, 2, 2, 1, 1, 1})) {
      case 0: return "/";
      case 1: return "/?" + query_text();
      case 2:
        return rng_.pick<std::string>(
            {"/missing", "/a/b/c", "/index.html", "/favicon.ico", "/%2F", "/.", "/..", "/x?"});
      case 3: return "*";
      case 4: {
        std::string target = rng_.pick<std::string>({"http", "https", "HTTP", "ftp", "h-t.p"});
        target += "://";
        target += rng_.pick<std::string>(
            {"127.0.0.1:3000", "localhost", "[::1]:3000", "user@host", "", "h:99999", "a b"});
        target += rng_.pick<std::string>({"/", "", "/x", "/?q=1", "?q"});
        return target;
      }
      case 5:
        return rng_.pick<std::string>(
            {"127.0.0.1:3000", "localhost:80", "host:", ":80", "[::1]:443", "a:b:c"});
      case 6: return "/#" + query_text();
      case 7: return rng_.pick<std::string>({"/`", "/a`b", "/?`"});
      case 8: return rng_.pick<std::string>({"/\"", "/a\"b"});
      case 9: return rng_.pick<std::string>({"/?a\"b", "/?\""});
      case 10: return rng_.pick<std::string>({"/<", "/>", "/?<", "/#<", "<"});
      case 11: return rng_.pick<std::string>({"/%", "/%zz", "/%00", "/%ff"});
      case 12: return rng_.pick<std::string>({"//", "///", "//?a"});
      case 13: {
        std::string target = rng_.chance(0.5) ? "/" : "";
        for (std::size_t i = rng_.between(1, 12); i > 0; --i) target += rng_.byte();
        return target;
      }
      case 14: return rng_.pick<std::string>({"/\xc3\xa9", "/\xff", "/?\x80", "/\x7f"});
      case 15: return "/?name=a&email=b&hidden1=c";
      case 16: {
        const std::size_t length =
            rng_.pick<std::size_t>({target_limit - 1, target_limit, target_limit + 1,
                                    target_limit + rng_.between(2, 4000)});
        std::string target = rng_.chance(0.5) ? "/" : "/?";
        target += std::string(length - target.size(), 'a');
        return target;
      }
      case 17: return "";
      default: return rng_.pick<std::string>({"/ /", "/\t/", "/ ", "/\r/"});
    }
  }

  void header(std::string_view name, std::string_view value) {
    std::string line(name);
    line += ':';
    line += rng_.pick<std::string_view>({"", " ", " ", " ", "\t", "  "});
    line += value;
    if (rng_.chance(0.05)) line += rng_.pick<std::string_view>({" ", "\t", "  "});
    lines_.push_back(std::move(line));
  }

  std::string expect_value() {
    return rng_.pick<std::string>(
        {"100-continue", "100-continue", "100-continue", "100-Continue", "100-continuex", "",
         "200-ok"});
  }

  void add_connection_headers() {
    switch (rng_.weighted({70, 8, 8, 2, 1, 2, 1, 1, 1, 1})) {
      case 0: return;
      case 1: header("connection", "close"); return;
      case 2: header("connection", "keep-alive"); return;
      case 3: header("Connection", "Keep-Alive"); return;
      case 4: header("connection", "CLOSE"); return;
      case 5: header("connection", "keep-alive, close"); return;
      case 6: header("connection", "upgrade"); header("upgrade", "h2c"); return;
      case 7: header("connection", "foo ,close"); return;
      case 8: header("connection", ""); return;
      default: header("connection", "keep-alive"); header("connection", "close"); return;
    }
  }

  void add_random_headers() {
    if (!tame_ && rng_.chance(0.02)) {
      // Around the header-line limit.
      const std::size_t total =
          rng_.pick<std::size_t>({99, 100, 101, 102, rng_.between(103, 400)});
      while (lines_.size() < total) header("x-n" + std::to_string(lines_.size()), "v");
      return;
    }
    if (!tame_ && rng_.chance(0.002)) {
      // Around the head-size limit.
      const std::size_t size = rng_.pick<std::size_t>(
          {head_limit - 2000, head_limit, head_limit + rng_.between(1, 50'000)});
      header("x-large", std::string(size, 'z'));
      return;
    }
    for (std::size_t count = rng_.weighted({30, 25, 15, 10, 10, 5, 5}); count > 0; --count) {
      const std::size_t kind = rng_.weighted({30, 20, 6, 4, 3, 3, 3, 3, 3, 4, 3});
      if (tame_ && kind >= 3 && kind <= 7) continue;
      switch (kind) {
        case 0:
          header(rng_.pick<std::string>({"user-agent", "accept", "accept-encoding", "cookie",
                                         "X-Request-Id", "ACCEPT-LANGUAGE", "referer"}),
                 rng_.pick<std::string>({"*/*", "storm/1", "gzip, br", "a=b; c=d", "en",
                                         "http://127.0.0.1:3000/"}));
          break;
        case 1:
          header(random_text(rng_.between(1, 20), token_chars),
                 random_text(rng_.between(0, 40), "abc XYZ 0123-_=;,/\"'()[]{}\t~"));
          break;
        case 2:
          header("x-utf8", rng_.pick<std::string>({"caf\xc3\xa9", "\x80\xff", "\xe2\x82\xac"}));
          break;
        case 3:
          header("x-control", std::string("a") + rng_.pick<char>({'\0', '\x01', '\x7f', '\x1b'}) +
                                  "b");
          break;
        case 4: lines_.push_back("x-space : value"); break;
        case 5:
          lines_.push_back(rng_.pick<std::string>(
              {"x@y: z", ": no-name", "x y: z", "\x80x: y", "x(y): z", "\tx: y"}));
          break;
        case 6:
          header("x-fold", "a");
          lines_.push_back(rng_.pick<std::string>({" folded", "\tfolded"}));
          break;
        case 7: lines_.push_back(rng_.pick<std::string>({"garbage", "x-no-colon value", ""}));
          break;
        case 8: header("x-empty", ""); break;
        case 9: header("x-long", std::string(rng_.between(1000, 100'000), 'v')); break;
        default: header("upgrade", rng_.pick<std::string>({"h2c", "websocket"})); break;
      }
    }
  }

  void add_content_type() {
    const std::string form = "application/x-www-form-urlencoded";
    switch (rng_.weighted({50, 10, 4, 3, 4, 4, 3, 2, 2, 2, 2, 2})) {
      case 0: header("content-type", form); break;
      case 1: header("Content-Type", form + "; charset=UTF-8"); break;
      case 2: header("content-type", "Application/x-www-form-urlencoded"); break;
      case 3: header("content-type", form + "X"); break;
      case 4: header("content-type", "multipart/form-data; boundary=x"); break;
      case 5: header("content-type", "text/plain"); break;
      case 6: header("content-type", form + "; x=\x80"); break;
      case 7: header("content-type", form + "\t; a=b"); break;
      case 8: header("content-type", ""); break;
      case 9: header("content-type", form.substr(0, form.size() - 1)); break;
      case 10:
        header("content-type", "text/plain");
        header("content-type", form);
        break;
      default:
        header("content-type", form);
        header("content-type", "text/plain");
        break;
    }
  }

  std::string form_value() {
    switch (rng_.weighted({40, 10, 8, 6, 5, 5, 4, 4, 3})) {
      case 0: return random_text(rng_.between(0, 16), "abcdefghijklmnopqrstuvwxyz0123456789");
      case 1: return "hello+world";
      case 2: return "caf%C3%A9";
      case 3: return "line1%0Aline2";
      case 4: return "%zz";
      case 5: return "%FF%FE";
      case 6: return "%";
      case 7: return "a%2";
      default: return random_text(rng_.between(1, 30), "abc%+=&;\xc3\xa9\x80 ");
    }
  }

  std::string form_body() {
    std::vector<std::string> fields;
    for (std::string_view key : {"name", "email", "hidden1"}) {
      if (rng_.chance(0.05)) continue;  // missing field
      fields.push_back(std::string(key) + "=" + form_value());
      if (rng_.chance(0.03)) fields.push_back(std::string(key) + "=" + form_value());
    }
    if (rng_.chance(0.1)) fields.push_back(rng_.pick<std::string>({"x=1", "novalue", "=v", ""}));
    for (std::size_t i = fields.size(); i > 1; --i) {
      if (rng_.chance(0.3)) std::swap(fields[i - 1], fields[rng_.below(i)]);
    }
    std::string body;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) body += rng_.chance(0.97) ? "&" : rng_.pick<std::string>({"&&", ";"});
      body += fields[i];
    }
    return body;
  }

  // A valid form body of exactly the given size, made long by its email value.
  static std::string sized_form_body(std::size_t size) {
    std::string body = "name=big&hidden1=big&email=";
    body += std::string(size - body.size(), 'e');
    return body;
  }

  std::string chunked(std::string_view content, bool& pristine) {
    std::string out;
    while (!content.empty()) {
      const std::size_t size = std::min(content.size(), rng_.chance(0.5)
                                                            ? content.size()
                                                            : rng_.between(1, content.size()));
      char hex[32];
      std::snprintf(hex, sizeof hex, rng_.chance(0.8) ? "%zx" : "%zX", size);
      if (rng_.chance(0.05)) out += "000";
      out += hex;
      if (rng_.chance(0.05)) out += rng_.pick<std::string_view>({";ext=1", ";a", ";a=\"q\""});
      if (rng_.chance(0.02)) {
        out += "\n";
        pristine = false;  // a bare line feed inside the framing: left to the decoder
      } else {
        out += "\r\n";
      }
      out += content.substr(0, size);
      out += "\r\n";
      content.remove_prefix(size);
    }
    out += "0";
    if (rng_.chance(0.05)) out += ";last";
    out += "\r\n";
    if (rng_.chance(0.05)) out += "x-trailer: t\r\n";
    out += "\r\n";
    return out;
  }

  void add_body(bool post, std::string& body, bool& pristine) {
    std::string content;
    if (rng_.chance(0.002)) {
      // Around the body limit: exactly at it, or one byte over.
      content = sized_form_body(rng_.chance(0.5) ? body_limit : body_limit + 1);
    } else if (post ? rng_.chance(0.85) : rng_.chance(0.1)) {
      content = post && rng_.chance(0.9) ? form_body() : random_text(rng_.between(0, 64), token_chars);
    } else if (!post || rng_.chance(0.5)) {
      if (rng_.chance(0.05)) header("content-length", "0");
      return;
    }

    const std::string length = std::to_string(content.size());
    switch (tame_ ? rng_.weighted({75, 20, 5})
                  : rng_.weighted({60, 15, 2, 2, 3, 2, 2, 3, 1, 2, 2, 1})) {
      case 0:
        header("content-length", length);
        body = content;
        return;
      case 1:
        header("transfer-encoding", "chunked");
        body = chunked(content, pristine);
        return;
      case 2:
        header("content-length", length);
        header("Content-Length", length);
        body = content;
        return;
      case 3:
        header("content-length", length);
        header("content-length", std::to_string(content.size() + 1));
        body = content;
        return;
      case 4: {
        const std::string value =
            rng_.pick<std::string>({"abc", "-1", "+3", "1,1", "0x10", "1 2", "", "1.0"});
        header("content-length", value);
        body = content;
        if (value.empty()) pristine = false;  // an empty value might be taken as no length at all
        return;
      }
      case 5:  // announces more than it sends: the server waits for the rest
        header("content-length", std::to_string(content.size() + rng_.between(1, 100)));
        body = content;
        pristine = false;
        return;
      case 6:  // announces less: the rest is read as the next request
        if (content.empty()) content = "x";
        header("content-length", std::to_string(content.size() - 1));
        body = content;
        pristine = false;
        return;
      case 7: {
        header("transfer-encoding", "chunked");
        const std::string size_line = rng_.pick<std::string>(
            {"zz\r\n", "-1\r\n", "ffffffffffffffffffffff\r\n", "\r\n", " 5\r\n", "5 x\r\n"});
        body = size_line + content + "\r\n0\r\n\r\n";
        // A lenient decoder may take the last two as a size of 5.
        if (size_line[0] == ' ' || size_line[0] == '5') pristine = false;
        return;
      }
      case 8:  // never ends
        header("transfer-encoding", "chunked");
        body = chunked(content, pristine);
        body.resize(body.size() - (rng_.chance(0.5) ? 5 : 2));
        pristine = false;
        return;
      case 9:
        header("content-length", length);
        header("transfer-encoding", "chunked");
        body = chunked(content, pristine);
        return;
      case 10: {
        const std::string coding = rng_.pick<std::string>(
            {"gzip, chunked", "chunked, gzip", "identity", "Chunked", "gzip", "chunked, chunked"});
        header("transfer-encoding", coding);
        body = chunked(content, pristine);
        if (coding == "Chunked" || coding == "chunked, chunked") pristine = false;
        return;
      }
      default:
        header("content-length",
               rng_.pick<std::string>({"99999999999", "18446744073709551616", "4294967296",
                                       "999999999999999999999999999999"}));
        body = content;
        pristine = false;
        return;
    }
  }

  void mutate(std::string& bytes) {
    for (std::size_t count = rng_.between(1, 3); count > 0; --count) {
      if (bytes.empty()) bytes = "\r\n";
      const std::size_t at = rng_.below(bytes.size());
      switch (rng_.below(12)) {
        case 0: bytes[at] = static_cast<char>(bytes[at] ^ (1 << rng_.below(8))); break;
        case 1: bytes[at] = interesting_bytes[rng_.below(interesting_bytes.size())]; break;
        case 2: {
          std::string inserted;
          for (std::size_t i = rng_.between(1, 8); i > 0; --i) {
            inserted += rng_.chance(0.7) ? interesting_bytes[rng_.below(interesting_bytes.size())]
                                         : rng_.byte();
          }
          bytes.insert(at, inserted);
          break;
        }
        case 3: bytes.erase(at, rng_.between(1, 16)); break;
        case 4: bytes.resize(at); break;
        case 5:
        case 6:
        case 10: {
          const std::size_t start = bytes.rfind('\n', at) == std::string::npos
                                        ? 0
                                        : bytes.rfind('\n', at) + 1;
          std::size_t end = bytes.find('\n', at);
          end = end == std::string::npos ? bytes.size() : end + 1;
          const std::string line = bytes.substr(start, end - start);
          if (count % 3 == 0) {
            bytes.erase(start, end - start);
          } else if (count % 3 == 1) {
            bytes.insert(end, line);
          } else {
            bytes.insert(start, line);  // the same line twice in a row
          }
          break;
        }
        case 7: {
          const std::size_t crlf = bytes.find("\r\n", at);
          if (crlf != std::string::npos) bytes.erase(crlf, 1);
          break;
        }
        case 8: bytes.insert(at, "\r\n"); break;
        case 9:
          if (bytes.size() < 100'000) bytes += bytes;
          break;
        default: {
          const std::size_t digit = bytes.find_first_of("0123456789", at);
          if (digit != std::string::npos) {
            const std::size_t end = bytes.find_first_not_of("0123456789", digit);
            bytes.replace(digit, (end == std::string::npos ? bytes.size() : end) - digit,
                          std::to_string(rng_.next() >> rng_.below(64)));
          }
          break;
        }
      }
    }
  }

  Rng& rng_;
  bool tame_;
  std::string eol_;
  std::vector<std::string> lines_;
};

// ---------------------------------------------------------------------------------------------
// A connection's script: what it sends, in which pieces, and how it ends.

enum class Ending { normal, half_close, cut, reset };

struct Piece {
  std::string data;
  int delay_ms = 0;  // before this piece
  // One request at a time: wait for this many final responses before sending this piece.
  std::size_t wait_for = 0;
};

struct Script {
  std::uint64_t id = 0;
  std::size_t requests = 0;
  std::vector<Piece> pieces;
  std::vector<bool> head_hints;  // per request: sent as HEAD
  Ending ending = Ending::normal;
  bool sequential = false;
  bool pristine = true;
  std::size_t reset_after_piece = 0;
  int reset_delay_ms = 0;
};

void split_into(Rng& rng, std::string_view bytes, std::size_t wait_for, std::vector<Piece>& out) {
  std::vector<std::size_t> cuts;
  switch (rng.weighted({45, 25, 20, 10})) {
    case 0: break;
    case 1: cuts.push_back(rng.below(bytes.size())); break;
    case 2:
      for (std::size_t i = rng.between(2, 5); i > 0; --i) cuts.push_back(rng.below(bytes.size()));
      break;
    default:
      // Byte by byte for the first stretch.
      for (std::size_t i = 1; i < std::min<std::size_t>(bytes.size(), 40); ++i) cuts.push_back(i);
      break;
  }
  cuts.push_back(0);
  cuts.push_back(bytes.size());
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    Piece piece;
    piece.data = std::string(bytes.substr(cuts[i], cuts[i + 1] - cuts[i]));
    piece.delay_ms = i == 0 ? 0 : static_cast<int>(rng.weighted({85, 12, 3}) == 0 ? 0
                                                   : rng.between(1, 4));
    piece.wait_for = i == 0 ? wait_for : 0;
    out.push_back(std::move(piece));
  }
  if (bytes.empty()) out.push_back(Piece{"", 0, wait_for});
}

Script build_script(std::uint64_t seed, std::uint64_t id) {
  Rng rng(connection_seed(seed, id));
  RequestGrammar grammar(rng, rng.chance(0.35));
  Script script;
  script.id = id;
  switch (rng.weighted({40, 40, 20})) {
    case 0: script.requests = 1; break;
    case 1: script.requests = rng.between(2, 4); break;
    default: script.requests = rng.between(5, 12); break;
  }
  std::vector<GeneratedRequest> requests;
  for (std::size_t i = 0; i < script.requests; ++i) {
    requests.push_back(grammar.request());
    script.head_hints.push_back(requests.back().head);
    script.pristine = script.pristine && requests.back().pristine;
  }

  std::string opening;
  if (rng.chance(0.01)) {
    // The HTTP/2 opening, whole (closed without an answer) or only its start.
    opening = rng.chance(0.5) ? std::string(http2_preface)
                              : std::string(http2_preface.substr(0, rng.between(1, 23)));
    if (opening.size() < http2_preface.size()) script.pristine = false;
  } else if (script.requests > 1 && rng.chance(0.01)) {
    requests[rng.between(1, script.requests - 1)].bytes.insert(0, http2_preface);
  }

  script.sequential = script.requests > 1 && rng.chance(0.5);
  if (script.sequential) {
    if (!opening.empty()) script.pieces.push_back(Piece{opening, 0, 0});
    for (std::size_t i = 0; i < requests.size(); ++i) {
      split_into(rng, requests[i].bytes, i, script.pieces);
    }
  } else {
    std::string all = opening;
    for (auto& request : requests) all += request.bytes;
    split_into(rng, all, 0, script.pieces);
  }

  switch (rng.weighted({78, 7, 8, 7})) {
    case 0: script.ending = Ending::normal; break;
    case 1: script.ending = Ending::half_close; break;
    case 2: {
      script.ending = Ending::cut;
      std::size_t total = 0;
      for (auto& piece : script.pieces) total += piece.data.size();
      std::size_t keep = rng.below(total);
      std::vector<Piece> kept;
      for (auto& piece : script.pieces) {
        if (keep == 0) break;
        const std::size_t take = std::min(keep, piece.data.size());
        piece.data.resize(take);
        keep -= take;
        kept.push_back(std::move(piece));
      }
      script.pieces = std::move(kept);
      break;
    }
    default:
      script.ending = Ending::reset;
      script.reset_after_piece = rng.below(script.pieces.size() + 1);
      script.reset_delay_ms = static_cast<int>(
          rng.weighted({50, 30, 20}) == 0 ? 0 : (rng.chance(0.6) ? rng.between(1, 5)
                                                                 : rng.between(10, 50)));
      break;
  }
  if (script.ending != Ending::normal) script.pristine = false;
  return script;
}

// ---------------------------------------------------------------------------------------------
// Responses: an incremental parser that checks what it can.

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 431: return "Request Header Fields Too Large";
    default: return {};
  }
}

bool valid_date(std::string_view date) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  if (date.size() != 29) return false;
  static constexpr std::string_view days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto digits = [&](std::size_t at, std::size_t count) {
    for (std::size_t i = at; i < at + count; ++i) {
      if (date[i] < '0' || date[i] > '9') return false;
    }
    return true;
  };
  return std::find(std::begin(days), std::end(days), date.substr(0, 3)) != std::end(days) &&
         date.substr(3, 2) == ", " && digits(5, 2) && date[7] == ' ' &&
         std::find(std::begin(months), std::end(months), date.substr(8, 3)) !=
             std::end(months) &&
         date[11] == ' ' && digits(12, 4) && date[16] == ' ' && digits(17, 2) &&
         date[19] == ':' && digits(20, 2) && date[22] == ':' && digits(23, 2) &&
         date.substr(25) == " GMT";
}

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

class ResponseParser {
 public:
  // The page as first fetched: every later 200 page must equal it.
  static inline std::string page;

  explicit ResponseParser(Tally* tally) : tally_(tally) {}

  void expect_head(bool head) { hints_.push_back(head); }
  void use_hints(bool on) { use_hints_ = on; }

  // Returns false once an anomaly is found; anomaly() says what.
  bool feed(std::string_view data) {
    buffer_.append(data);
    return parse();
  }

  // The connection has ended; a 200 page head with nothing after it is a HEAD answer.
  void finish() {
    if (state_ == State::decide && pos_ == buffer_.size()) complete(true);
  }

  bool idle() const { return state_ == State::head && pos_ == buffer_.size(); }
  bool partial() const { return !idle(); }
  std::size_t finals() const { return finals_; }
  std::size_t interims() const { return interims_; }
  const std::string& anomaly() const { return anomaly_; }
  const std::optional<ResponseInfo>& last() const { return last_; }
  std::string_view unparsed() const { return std::string_view(buffer_).substr(pos_); }

 private:
  enum class State { head, decide, body };

  bool fail(std::string message) {
    anomaly_ = std::move(message) + " in: " + escaped(std::string_view(buffer_).substr(pos_), 400);
    return false;
  }

  bool parse() {
    while (anomaly_.empty()) {
      const std::string_view rest = std::string_view(buffer_).substr(pos_);
      if (state_ == State::head) {
        if (rest.empty()) break;
        const std::string_view start = "HTTP/1.";
        if (rest.substr(0, start.size()) != start.substr(0, std::min(start.size(), rest.size()))) {
          return fail("bytes that do not start a response");
        }
        const std::size_t end = rest.find("\r\n\r\n");
        if (end == std::string_view::npos) {
          if (rest.size() > 8192) return fail("a response head over 8 KiB");
          break;
        }
        if (!parse_head(rest.substr(0, end + 2))) return false;
        pos_ += end + 4;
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
          if (use_hints_ && finals_ < hints_.size() && hints_[finals_]) {
            complete(true);
            continue;
          }
          break;
        }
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
    if (pos_ > 1 << 20 && pos_ == buffer_.size()) {
      buffer_.clear();
      pos_ = 0;
    }
    return anomaly_.empty();
  }

  void complete(bool bodiless) {
    current_.bodiless = bodiless;
    last_ = current_;
    ++finals_;
    count(current_.status);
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

  void count(int status) {
    if (tally_) ++tally_->statuses[status];
  }

  bool parse_head(std::string_view head) {
    current_ = ResponseInfo{};
    // "HTTP/1.x NNN Reason\r\n"
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    if (line.size() < 14 || (line[7] != '0' && line[7] != '1') || line[8] != ' ' ||
        line[12] != ' ') {
      return fail("a malformed status line");
    }
    int status = 0;
    auto [end, error] = std::from_chars(line.data() + 9, line.data() + 12, status);
    if (error != std::errc() || end != line.data() + 12 || status < 100) {
      return fail("a malformed status code");
    }
    if (reason_phrase(status).empty()) return fail("an unexpected status " + std::to_string(status));
    if (line.substr(13) != reason_phrase(status)) return fail("a wrong reason phrase");
    current_.status = status;
    std::string_view headers = head.substr(line_end + 2);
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
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return fail("a control byte in a header");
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
        if (!valid_date(value)) return fail("a malformed date");
      } else if (name == "content-type") {
        current_.content_type = value;
      } else if (name == "allow") {
        current_.allow = value;
      } else if (name == "connection") {
        if (value != "keep-alive" || line[7] != '0') return fail("an unexpected connection header");
      } else {
        return fail("an unexpected header " + std::string(name));
      }
    }
    if (lengths != 1) return fail("not exactly one content-length");
    if (dates != 1) return fail("not exactly one date");
    const std::size_t length = current_.content_length;
    switch (status) {
      case 200:
        if (current_.content_type.empty() && length == 0) break;  // an accepted form
        if (current_.content_type != text_html) return fail("a 200 that is neither page nor form");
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

  bool check_body(std::string_view body) {
    switch (current_.status) {
      case 200:
        if (body.substr(0, page_prefix.size()) != page_prefix) return fail("a page with the wrong start");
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
      default:
        return fail("a body where none belongs");
    }
  }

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

// ---------------------------------------------------------------------------------------------
// Sockets and the server process.

sockaddr_in server_address() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A non-blocking socket with its connect started; -1 when that already failed.
int start_connect() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address = server_address();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits for a started connect; false on failure or after the timeout.
bool finish_connect(int fd, int timeout_ms) {
  pollfd entry{fd, POLLOUT, 0};
  if (::poll(&entry, 1, timeout_ms) != 1) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

void close_with_reset(int fd) {
  linger option{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  ::close(fd);
}

bool process_alive(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return false;
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return false;
  const char state = text[paren + 2];
  return state != 'Z' && state != 'X';
}

// A field of /proc/PID/status in KiB ("VmRSS", "RssAnon"); -1 when it cannot be read.
long status_kib(long pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

bool wait_for_server(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    int fd = start_connect();
    if (fd >= 0) {
      const bool ok = finish_connect(fd, 200);
      ::close(fd);
      if (ok) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// On a fresh connection: "GET / HTTP/1.1" must give 200 and a body of exactly content-length
// bytes that starts like the page (and equals the page fetched first, once there is one).
bool check_page(std::string& why, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int fd = start_connect();
  if (fd < 0 || !finish_connect(fd, timeout_ms)) {
    why = std::string("cannot connect: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  const std::string_view request = "GET / HTTP/1.1\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    why = "cannot send the request";
    ::close(fd);
    return false;
  }
  ResponseParser parser(nullptr);
  std::string received;
  bool done = false;
  bool eof = false;
  while (!done) {
    const long long left = ms_between(Clock::now(), deadline);
    pollfd entry{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) != 1) {
      why = "no complete answer within " + std::to_string(timeout_ms) + " ms; got " +
            std::to_string(received.size()) + " bytes: " + escaped(received, 300);
      ::close(fd);
      return false;
    }
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      eof = true;
      break;
    }
    received.append(buffer, static_cast<std::size_t>(n));
    if (!parser.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
      why = "a bad answer: " + parser.anomaly();
      ::close(fd);
      return false;
    }
    done = parser.finals() >= 1;
  }
  if (!done) {
    why = std::string(eof ? "connection closed" : "read failed") + " after " +
          std::to_string(received.size()) + " bytes: " + escaped(received, 300);
    ::close(fd);
    return false;
  }
  // Nothing may follow the announced body.
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, 50) == 1) {
    char extra[64];
    const ssize_t n = ::recv(fd, extra, sizeof extra, MSG_DONTWAIT);
    if (n > 0) {
      why = "bytes after the announced body: " + escaped(std::string_view(extra, static_cast<std::size_t>(n)));
      ::close(fd);
      return false;
    }
    if (n == 0) {
      why = "the connection was closed after a plain GET";
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  const ResponseInfo& info = *parser.last();
  if (info.status != 200 || info.bodiless) {
    why = "status " + std::to_string(info.status) + " for GET /";
    return false;
  }
  if (ResponseParser::page.empty()) {
    const std::size_t head_end = received.find("\r\n\r\n") + 4;
    ResponseParser::page = received.substr(head_end, info.content_length);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Storm mode.

struct Options {
  std::uint64_t requests = 300'000;
  std::uint64_t seed = 0;
  bool seed_given = false;
  std::size_t connections = 16;
  std::uint64_t batch = 5000;
  long pid = 0;
  int deadline_ms = 2000;
  int quiet_ms = 100;
  int check_timeout_ms = 5000;
  std::optional<std::uint64_t> replay;
  int soak_seconds = 0;
  std::size_t soak_keepalive = 64;
  std::size_t soak_oneshot = 8;
  int rss_interval_s = 5;
  std::string soak_stdout;
};

enum class Outcome {
  answered,         // every request answered, closed by us
  closed_by_server,
  reset_by_server,
  cut,              // we closed in the middle of a request
  reset_by_us,
  quiet,            // nothing more came for a while; given up
  stalled,          // an exchange that the server owed an answer to got none in time
  connect_failed,
  anomaly,
};

constexpr std::array<std::string_view, 9> outcome_names = {
    "answered in full", "closed by server", "reset by server", "cut by us", "reset by us",
    "dropped when quiet", "stalled", "connect failed", "anomaly"};

struct Stats {
  std::uint64_t requests = 0;
  std::uint64_t connections = 0;
  std::uint64_t half_closed = 0;
  std::uint64_t pristine_connections = 0;
  std::uint64_t batches = 0;
  Tally responses;
  std::array<std::uint64_t, outcome_names.size()> outcomes{};
  std::vector<std::string> anomalies;
  std::vector<std::string> stalls;
};

struct Connection {
  Connection(Script s, Tally* tally) : script(std::move(s)), parser(tally) {}

  Script script;
  ResponseParser parser;
  int fd = -1;
  bool connected = false;
  std::size_t piece = 0;
  std::size_t offset = 0;
  Clock::time_point started;
  Clock::time_point last_activity;
  Clock::time_point next_send;
  bool reset_armed = false;
  Clock::time_point reset_at;
  bool sending_done = false;
  bool send_failed = false;
  bool shut_write = false;
  bool eof = false;
  bool peer_reset = false;
  bool finished = false;
  std::string log;  // replay mode: everything received
};

class Storm {
 public:
  explicit Storm(const Options& options) : options_(options) {}

  int run() {
    const auto start = Clock::now();
    std::fprintf(stderr, "request_storm: seed %llu, %llu requests, %zu connections\n",
                 static_cast<unsigned long long>(options_.seed),
                 static_cast<unsigned long long>(options_.requests), options_.connections);
    if (!wait_for_server(10'000)) {
      std::fprintf(stderr, "request_storm: the server does not accept connections\n");
      return 1;
    }
    std::string why;
    if (!check_page(why, options_.check_timeout_ms)) {
      std::fprintf(stderr, "request_storm: the first GET / failed: %s\n", why.c_str());
      return 1;
    }
    std::fprintf(stderr, "request_storm: page of %zu bytes\n", ResponseParser::page.size());

    if (options_.replay) return replay(*options_.replay);

    std::uint64_t launched = 0;
    std::uint64_t next_id = 0;
    for (std::uint64_t batch = 1; launched < options_.requests; ++batch) {
      const std::uint64_t batch_end = std::min(options_.requests, batch * options_.batch);
      while (launched < batch_end || !active_.empty()) {
        while (active_.size() < options_.connections && launched < batch_end) {
          Script script = build_script(options_.seed, next_id++);
          launched += script.requests;
          launch(std::move(script));
        }
        step();
      }
      const bool alive = options_.pid == 0 || process_alive(options_.pid);
      if (!alive || !check_page(why, options_.check_timeout_ms)) {
        if (alive) {
          std::fprintf(stderr,
                       "request_storm: FAILED after batch %llu (seed %llu, connections up to "
                       "%llu): GET / on a fresh connection: %s\n",
                       static_cast<unsigned long long>(batch),
                       static_cast<unsigned long long>(options_.seed),
                       static_cast<unsigned long long>(next_id - 1), why.c_str());
        } else {
          std::fprintf(stderr,
                       "request_storm: FAILED after batch %llu (seed %llu, connections up to "
                       "%llu): the server process %ld has died\n",
                       static_cast<unsigned long long>(batch),
                       static_cast<unsigned long long>(options_.seed),
                       static_cast<unsigned long long>(next_id - 1), options_.pid);
        }
        summary(start);
        return 1;
      }
      ++stats_.batches;
      std::fprintf(stderr, "request_storm: batch %llu checked: %llu requests, %zu anomalies, %.1f s\n",
                   static_cast<unsigned long long>(batch), static_cast<unsigned long long>(launched),
                   stats_.anomalies.size(), seconds_since(start));
    }
    summary(start);
    if (!stats_.anomalies.empty()) {
      std::fprintf(stderr, "request_storm: FAILED: %zu anomalies (seed %llu)\n",
                   stats_.anomalies.size(), static_cast<unsigned long long>(options_.seed));
      return 1;
    }
    return 0;
  }

 private:
  int replay(std::uint64_t id) {
    Script script = build_script(options_.seed, id);
    std::printf("connection %llu: %zu requests, %s, ending %d, %s\n",
                static_cast<unsigned long long>(id), script.requests,
                script.sequential ? "one at a time" : "pipelined", static_cast<int>(script.ending),
                script.pristine ? "pristine" : "not pristine");
    for (std::size_t i = 0; i < script.pieces.size(); ++i) {
      const Piece& piece = script.pieces[i];
      std::printf("piece %zu (%zu bytes, after %d ms, waits for %zu answers): %s\n", i,
                  piece.data.size(), piece.delay_ms, piece.wait_for,
                  escaped(piece.data, 4000).c_str());
    }
    if (script.ending == Ending::reset) {
      std::printf("reset after piece %zu, %d ms later\n", script.reset_after_piece,
                  script.reset_delay_ms);
    }
    replaying_ = true;
    launch(std::move(script));
    while (!active_.empty()) step();
    for (auto [status, count] : stats_.responses.statuses) {
      std::printf("status %d: %llu\n", status, static_cast<unsigned long long>(count));
    }
    for (std::size_t i = 0; i < outcome_names.size(); ++i) {
      if (stats_.outcomes[i]) std::printf("outcome: %s\n", std::string(outcome_names[i]).c_str());
    }
    for (auto& text : stats_.anomalies) std::printf("%s\n", text.c_str());
    for (auto& text : stats_.stalls) std::printf("%s\n", text.c_str());
    return stats_.anomalies.empty() ? 0 : 1;
  }

  void launch(Script script) {
    auto connection = std::make_unique<Connection>(std::move(script), &stats_.responses);
    Connection& c = *connection;
    ++stats_.connections;
    stats_.requests += c.script.requests;
    if (c.script.pristine) ++stats_.pristine_connections;
    if (c.script.ending == Ending::half_close) ++stats_.half_closed;
    if (c.script.pristine) {
      c.parser.use_hints(true);
      for (bool head : c.script.head_hints) c.parser.expect_head(head);
    }
    c.started = c.last_activity = c.next_send = Clock::now();
    c.fd = start_connect();
    if (c.fd < 0) {
      finish(c, Outcome::connect_failed);
      return;
    }
    active_.push_back(std::move(connection));
  }

  bool wants_to_send(const Connection& c, Clock::time_point now) const {
    if (!c.connected || c.sending_done || c.reset_armed || c.eof) return false;
    if (c.script.ending == Ending::reset && c.piece == c.script.reset_after_piece) return false;
    if (c.piece >= c.script.pieces.size()) return false;
    const Piece& piece = c.script.pieces[c.piece];
    if (c.offset == 0) {
      if (now < c.next_send) return false;
      if (c.parser.finals() < piece.wait_for &&
          (c.script.pristine || ms_between(c.last_activity, now) < options_.quiet_ms)) {
        return false;
      }
    }
    return true;
  }

  void step() {
    auto now = Clock::now();
    std::vector<pollfd> entries;
    entries.reserve(active_.size());
    long long timeout = 20;
    for (auto& c : active_) {
      short events = c->eof ? 0 : POLLIN;
      if (!c->connected || wants_to_send(*c, now)) events |= POLLOUT;
      entries.push_back(pollfd{c->fd, events, 0});
      if (c->connected && !c->sending_done && c->piece < c->script.pieces.size() &&
          c->offset == 0) {
        timeout = std::min(timeout, std::max(0LL, ms_between(now, c->next_send)));
      }
      if (c->reset_armed) timeout = std::min(timeout, std::max(0LL, ms_between(now, c->reset_at)));
    }
    ::poll(entries.data(), entries.size(), static_cast<int>(timeout));
    now = Clock::now();
    for (std::size_t i = 0; i < active_.size(); ++i) {
      Connection& c = *active_[i];
      const short revents = entries[i].revents;
      if (!c.connected) {
        if (revents == 0) {
          if (ms_between(c.started, now) > options_.deadline_ms) finish(c, Outcome::connect_failed);
          continue;
        }
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
          finish(c, Outcome::connect_failed);
          continue;
        }
        c.connected = true;
        c.last_activity = c.next_send = now;
      }
      if (revents & (POLLIN | POLLERR | POLLHUP)) receive(c, now);
      if (c.finished) continue;
      send_pieces(c, now);
      if (c.finished) continue;
      evaluate(c, now);
    }
    std::erase_if(active_, [](const std::unique_ptr<Connection>& c) { return c->finished; });
  }

  void receive(Connection& c, Clock::time_point now) {
    char buffer[262144];
    for (int rounds = 0; rounds < 8 && !c.eof; ++rounds) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        c.eof = true;
        c.peer_reset = errno == ECONNRESET;
        return;
      }
      if (n == 0) {
        c.eof = true;
        return;
      }
      c.last_activity = now;
      const std::string_view data(buffer, static_cast<std::size_t>(n));
      if (replaying_) c.log.append(data);
      if (!c.parser.feed(data)) {
        finish(c, Outcome::anomaly);
        return;
      }
      if (static_cast<std::size_t>(n) < sizeof buffer) return;
    }
  }

  void send_pieces(Connection& c, Clock::time_point now) {
    while (wants_to_send(c, now)) {
      const Piece& piece = c.script.pieces[c.piece];
      if (c.offset < piece.data.size()) {
        const ssize_t n = ::send(c.fd, piece.data.data() + c.offset, piece.data.size() - c.offset,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) return;
          c.send_failed = true;
          c.sending_done = true;
          return;
        }
        c.offset += static_cast<std::size_t>(n);
        c.last_activity = now;
        if (c.offset < piece.data.size()) return;
      }
      ++c.piece;
      c.offset = 0;
      if (c.piece < c.script.pieces.size()) {
        c.next_send = now + std::chrono::milliseconds(c.script.pieces[c.piece].delay_ms);
      }
    }
    if (c.script.ending == Ending::reset && c.piece == c.script.reset_after_piece &&
        !c.reset_armed) {
      c.reset_armed = true;
      c.reset_at = now + std::chrono::milliseconds(c.script.reset_delay_ms);
    }
    if (c.piece >= c.script.pieces.size()) c.sending_done = true;
  }

  void evaluate(Connection& c, Clock::time_point now) {
    if (c.reset_armed && !c.eof) {
      if (now >= c.reset_at) finish(c, Outcome::reset_by_us);
      return;
    }
    if (c.script.ending == Ending::cut && c.sending_done) {
      finish(c, Outcome::cut);
      return;
    }
    if (c.eof) {
      finish(c, c.peer_reset ? Outcome::reset_by_server : Outcome::closed_by_server);
      return;
    }
    if (c.sending_done && c.script.ending == Ending::half_close && !c.shut_write) {
      ::shutdown(c.fd, SHUT_WR);
      c.shut_write = true;
      c.last_activity = now;
    }
    if (c.sending_done && c.parser.finals() >= c.script.requests && c.parser.idle()) {
      finish(c, Outcome::answered);
      return;
    }
    const long long silent = ms_between(c.last_activity, now);
    if (!c.script.pristine && silent >= options_.quiet_ms && (c.sending_done || silent >= options_.deadline_ms)) {
      finish(c, Outcome::quiet);
      return;
    }
    if (silent >= options_.deadline_ms || ms_between(c.started, now) >= 30'000) {
      finish(c, c.script.pristine ? Outcome::stalled : Outcome::quiet);
    }
  }

  std::string describe(const Connection& c) const {
    return "seed " + std::to_string(options_.seed) + ", connection " + std::to_string(c.script.id) +
           " (replay: --seed " + std::to_string(options_.seed) + " --replay " +
           std::to_string(c.script.id) + ")";
  }

  void finish(Connection& c, Outcome outcome) {
    if (c.finished) return;
    c.finished = true;
    c.parser.finish();
    if (outcome == Outcome::closed_by_server && c.parser.partial() &&
        c.script.ending == Ending::normal && !c.send_failed) {
      // A clean close in the middle of a response that nobody interrupted.
      outcome = Outcome::anomaly;
      record_anomaly(c, "the server closed in the middle of a response: " +
                            escaped(c.parser.unparsed(), 300));
    } else if (outcome == Outcome::anomaly) {
      record_anomaly(c, c.parser.anomaly());
    } else if (outcome == Outcome::stalled) {
      std::string text = "stall: " + describe(c) + ": " + std::to_string(c.parser.finals()) +
                         " of " + std::to_string(c.script.requests) +
                         " answers after sending " + std::to_string(c.piece) + " of " +
                         std::to_string(c.script.pieces.size()) + " pieces";
      if (stats_.stalls.size() < 20) std::fprintf(stderr, "request_storm: %s\n", text.c_str());
      stats_.stalls.push_back(std::move(text));
    }
    ++stats_.outcomes[static_cast<std::size_t>(outcome)];
    if (c.fd >= 0) {
      if (outcome == Outcome::reset_by_us) {
        close_with_reset(c.fd);
      } else {
        ::close(c.fd);
      }
      c.fd = -1;
    }
    if (replaying_) std::printf("received %zu bytes: %s\n", c.log.size(), escaped(c.log, 8000).c_str());
  }

  void record_anomaly(const Connection& c, const std::string& what) {
    std::string text = "anomaly: " + describe(c) + ": " + what;
    if (stats_.anomalies.size() < 20) std::fprintf(stderr, "request_storm: %s\n", text.c_str());
    stats_.anomalies.push_back(std::move(text));
  }

  void summary(Clock::time_point start) {
    const double elapsed = seconds_since(start);
    std::printf("request_storm summary (seed %llu)\n", static_cast<unsigned long long>(options_.seed));
    std::printf("  requests sent:      %llu on %llu connections (%zu at a time), %llu of them "
                "pristine connections\n",
                static_cast<unsigned long long>(stats_.requests),
                static_cast<unsigned long long>(stats_.connections), options_.connections,
                static_cast<unsigned long long>(stats_.pristine_connections));
    std::printf("  responses:         ");
    std::uint64_t total = 0;
    for (auto [status, count] : stats_.responses.statuses) {
      std::printf(" %d: %llu", status, static_cast<unsigned long long>(count));
      if (status != 100) total += count;
    }
    std::printf(" (final: %llu; the 200s: %llu pages, %llu HEAD answers, %llu forms accepted)\n",
                static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(stats_.responses.pages),
                static_cast<unsigned long long>(stats_.responses.head_answers),
                static_cast<unsigned long long>(stats_.responses.forms_accepted));
    std::printf("  connections:       ");
    for (std::size_t i = 0; i < outcome_names.size(); ++i) {
      std::printf("%s %s: %llu", i ? "," : "", std::string(outcome_names[i]).c_str(),
                  static_cast<unsigned long long>(stats_.outcomes[i]));
    }
    std::printf("; half-closed by us: %llu\n", static_cast<unsigned long long>(stats_.half_closed));
    std::printf("  batches checked:    %llu (GET / on a fresh connection after each)\n",
                static_cast<unsigned long long>(stats_.batches));
    std::printf("  anomalies:          %zu; stalls: %zu\n", stats_.anomalies.size(),
                stats_.stalls.size());
    std::printf("  elapsed:            %.1f s (%.0f requests/s)\n", elapsed,
                static_cast<double>(stats_.requests) / elapsed);
    std::fflush(stdout);
  }

  Options options_;
  Stats stats_;
  std::vector<std::unique_ptr<Connection>> active_;
  bool replaying_ = false;
};

// ---------------------------------------------------------------------------------------------
// Soak mode.

enum class SoakKind { page, head, form, missing };

struct SoakConnection {
  explicit SoakConnection(bool one_shot_) : one_shot(one_shot_), parser(nullptr) {}

  bool one_shot;
  int fd = -1;
  bool connected = false;
  bool in_flight = false;
  bool awaiting_close = false;
  std::string out;
  std::size_t offset = 0;
  ResponseParser parser;
  SoakKind kind = SoakKind::page;
  std::uint64_t submission = 0;
  Clock::time_point since;
};

class Soak {
 public:
  explicit Soak(const Options& options) : options_(options), rng_(options.seed) {}

  int run() {
    const auto start = Clock::now();
    std::fprintf(stderr, "soak: %d s, %zu keep-alive + %zu connect-per-request connections, seed %llu\n",
                 options_.soak_seconds, options_.soak_keepalive, options_.soak_oneshot,
                 static_cast<unsigned long long>(options_.seed));
    std::string why;
    if (!wait_for_server(10'000) || !check_page(why, options_.check_timeout_ms)) {
      std::fprintf(stderr, "soak: the server is not serving the page: %s\n", why.c_str());
      return 1;
    }
    for (std::size_t i = 0; i < options_.soak_keepalive + options_.soak_oneshot; ++i) {
      connections_.push_back(std::make_unique<SoakConnection>(i >= options_.soak_keepalive));
    }
    const auto end = start + std::chrono::seconds(options_.soak_seconds);
    auto next_sample = start;
    while (failures_.empty()) {
      const auto now = Clock::now();
      const bool stopping = now >= end;
      if (now >= next_sample && !stopping) {
        sample(start);
        next_sample += std::chrono::seconds(options_.rss_interval_s);
      }
      bool busy = false;
      for (auto& c : connections_) {
        if (!stopping && c->fd < 0) open(*c);
        if (!stopping && c->connected && !c->in_flight && !c->awaiting_close) begin(*c);
        busy = busy || c->in_flight || c->awaiting_close || (c->fd >= 0 && !c->connected);
      }
      if (stopping && !busy) break;
      step();
    }
    sample(start);
    for (auto& c : connections_) {
      if (c->fd >= 0) ::close(c->fd);
    }
    const bool alive = options_.pid == 0 || process_alive(options_.pid);
    if (!alive) failures_.push_back("the server process has died");
    if (alive && failures_.empty() && !check_page(why, options_.check_timeout_ms)) {
      failures_.push_back("GET / after the run: " + why);
    }
    check_memory();
    if (!options_.soak_stdout.empty()) check_output();

    const double elapsed = seconds_since(start);
    std::printf("soak summary (seed %llu)\n", static_cast<unsigned long long>(options_.seed));
    std::printf("  requests:      %llu in %.1f s (%.0f/s): GET / %llu, HEAD / %llu, form posts %llu, "
                "404 %llu\n",
                static_cast<unsigned long long>(total()), elapsed,
                static_cast<double>(total()) / elapsed, static_cast<unsigned long long>(counts_[0]),
                static_cast<unsigned long long>(counts_[1]),
                static_cast<unsigned long long>(counts_[2]),
                static_cast<unsigned long long>(counts_[3]));
    std::printf("  connections:   %llu opened (connect-per-request included)\n",
                static_cast<unsigned long long>(opened_));
    std::printf("  rss samples:   ");
    for (auto& [t, kib] : samples_) std::printf(" %.0fs=%ldKiB", t, kib);
    std::printf("\n");
    for (auto& note : notes_) std::printf("  %s\n", note.c_str());
    for (auto& failure : failures_) std::printf("  FAILED: %s\n", failure.c_str());
    if (failures_.empty()) std::printf("  result:        ok\n");
    std::fflush(stdout);
    return failures_.empty() ? 0 : 1;
  }

 private:
  std::uint64_t total() const { return counts_[0] + counts_[1] + counts_[2] + counts_[3]; }

  void sample(Clock::time_point start) {
    if (options_.pid == 0) return;
    const long kib = status_kib(options_.pid, "VmRSS");
    const long anonymous = status_kib(options_.pid, "RssAnon");
    samples_.emplace_back(seconds_since(start), kib);
    std::fprintf(stderr, "soak: %5.0f s  rss %ld KiB (anonymous %ld KiB)  requests %llu\n",
                 samples_.back().first, kib, anonymous, static_cast<unsigned long long>(total()));
  }

  void open(SoakConnection& c) {
    c.fd = start_connect();
    c.connected = false;
    c.in_flight = c.awaiting_close = false;
    c.since = Clock::now();
    if (c.fd < 0) failures_.push_back(std::string("cannot connect: ") + std::strerror(errno));
    ++opened_;
  }

  void begin(SoakConnection& c) {
    const std::string_view close_header = c.one_shot ? "connection: close\r\n" : "";
    std::string request;
    switch (rng_.weighted({35, 20, 30, 15})) {
      case 0:
        c.kind = SoakKind::page;
        request = "GET / HTTP/1.1\r\nhost: 127.0.0.1:3000\r\n" + std::string(close_header) + "\r\n";
        break;
      case 1:
        c.kind = SoakKind::head;
        request = "HEAD / HTTP/1.1\r\nhost: 127.0.0.1:3000\r\n" + std::string(close_header) + "\r\n";
        break;
      case 2: {
        c.kind = SoakKind::form;
        c.submission = submissions_++;
        const std::string n = std::to_string(c.submission);
        const std::string body = "name=soak-" + n + "&email=soak-" + n + "%40example.com&hidden1=h-" + n;
        request = "POST / HTTP/1.1\r\nhost: 127.0.0.1:3000\r\n"
                  "content-type: application/x-www-form-urlencoded\r\n" + std::string(close_header);
        const std::size_t framing = rng_.weighted({75, 15, 10});
        if (framing == 1) {
          const std::size_t split = rng_.between(1, body.size() - 1);
          char sizes[64];
          std::snprintf(sizes, sizeof sizes, "%zx", split);
          request += "transfer-encoding: chunked\r\n\r\n" + std::string(sizes) + "\r\n" +
                     body.substr(0, split) + "\r\n";
          std::snprintf(sizes, sizeof sizes, "%zx", body.size() - split);
          request += std::string(sizes) + "\r\n" + body.substr(split) + "\r\n0\r\n\r\n";
        } else {
          if (framing == 2) request += "expect: 100-continue\r\n";
          request += "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        }
        break;
      }
      default:
        c.kind = SoakKind::missing;
        request = "GET /missing-" + std::to_string(rng_.below(1000)) +
                  " HTTP/1.1\r\nhost: 127.0.0.1:3000\r\n" + std::string(close_header) + "\r\n";
        break;
    }
    ++counts_[static_cast<std::size_t>(c.kind)];
    c.out = std::move(request);
    c.offset = 0;
    c.in_flight = true;
    c.since = Clock::now();
    c.parser = ResponseParser(nullptr);
    c.parser.use_hints(true);
    c.parser.expect_head(c.kind == SoakKind::head);
  }

  void step() {
    std::vector<pollfd> entries;
    std::vector<SoakConnection*> owners;
    for (auto& c : connections_) {
      if (c->fd < 0) continue;
      short events = POLLIN;
      if (!c->connected || (c->in_flight && c->offset < c->out.size())) events |= POLLOUT;
      entries.push_back(pollfd{c->fd, events, 0});
      owners.push_back(c.get());
    }
    ::poll(entries.data(), entries.size(), 20);
    const auto now = Clock::now();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SoakConnection& c = *owners[i];
      const short revents = entries[i].revents;
      if (!c.connected) {
        if (revents == 0) {
          if (ms_between(c.since, now) > 10'000) failures_.push_back("a connect took over 10 s");
          continue;
        }
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
          failures_.push_back(std::string("connect failed: ") + std::strerror(error));
          continue;
        }
        c.connected = true;
      }
      if (c.in_flight && c.offset < c.out.size() && (revents & POLLOUT)) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.offset, c.out.size() - c.offset,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
          failures_.push_back(std::string("send failed: ") + std::strerror(errno));
          continue;
        }
        if (n > 0) c.offset += static_cast<std::size_t>(n);
      }
      if (revents & (POLLIN | POLLERR | POLLHUP)) receive(c);
      if ((c.in_flight || c.awaiting_close) && ms_between(c.since, now) > 10'000) {
        failures_.push_back(std::string(c.in_flight ? "no answer" : "no close") +
                            " within 10 s on a " + (c.one_shot ? "connect-per-request" : "keep-alive") +
                            " connection");
      }
    }
  }

  void receive(SoakConnection& c) {
    char buffer[262144];
    while (true) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) {
        if (c.awaiting_close) {
          ::close(c.fd);
          c.fd = -1;
          c.awaiting_close = false;
        } else {
          failures_.push_back(std::string("the server closed a ") +
                              (c.one_shot ? "connect-per-request" : "keep-alive") +
                              " connection " + (c.in_flight ? "before answering" : "while idle") +
                              (n < 0 ? std::string(": ") + std::strerror(errno) : std::string()));
          ::close(c.fd);
          c.fd = -1;
        }
        return;
      }
      if (!c.in_flight) {
        failures_.push_back("bytes nobody asked for: " +
                            escaped(std::string_view(buffer, static_cast<std::size_t>(n))));
        return;
      }
      if (!c.parser.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
        failures_.push_back("a bad answer: " + c.parser.anomaly());
        return;
      }
      if (c.parser.finals() == 1) {
        if (!c.parser.idle()) {
          failures_.push_back("bytes after the answer: " + escaped(c.parser.unparsed()));
          return;
        }
        check_answer(c, *c.parser.last());
        c.in_flight = false;
        if (c.one_shot) {
          c.awaiting_close = true;
          c.since = Clock::now();
        }
      }
    }
  }

  void check_answer(SoakConnection& c, const ResponseInfo& info) {
    bool ok = false;
    switch (c.kind) {
      case SoakKind::page:
        ok = info.status == 200 && !info.bodiless && info.content_length == ResponseParser::page.size();
        break;
      case SoakKind::head:
        ok = info.status == 200 && info.bodiless && info.content_length == ResponseParser::page.size();
        break;
      case SoakKind::form:
        ok = info.status == 200 && info.content_length == 0 && info.content_type.empty();
        if (ok) acknowledged_.push_back(c.submission);
        break;
      case SoakKind::missing:
        ok = info.status == 404;
        break;
    }
    if (!ok) {
      failures_.push_back("unexpected answer " + std::to_string(info.status) + " to " +
                          escaped(c.out, 300));
    }
  }

  void check_memory() {
    if (samples_.size() < 3) {
      notes_.push_back("too few rss samples to judge memory");
      return;
    }
    const double at = 0.2 * samples_.back().first;
    std::size_t index = 0;
    while (index + 1 < samples_.size() && samples_[index].first < at) ++index;
    const long reference = samples_[index].second;
    const long last = samples_.back().second;
    const long allowed = reference + reference / 5 + 2048;
    notes_.push_back("rss " + std::to_string(reference) + " KiB at " +
                     std::to_string(static_cast<int>(samples_[index].first)) + " s, " +
                     std::to_string(last) + " KiB at the end (allowed up to " +
                     std::to_string(allowed) + " KiB)");
    if (last > allowed) failures_.push_back("resident memory grew after warm-up");
  }

  void check_output() {
    std::ifstream file(options_.soak_stdout, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    const std::string text = content.str();
    if (text.empty() || text.back() != '\n') {
      failures_.push_back("standard output does not end with a line feed");
      return;
    }
    // For each submission: the line of its name and the line of its hidden value (0 = none).
    std::vector<std::size_t> name_line(submissions_, 0);
    std::vector<std::size_t> hidden_line(submissions_, 0);
    std::size_t line_number = 0;
    std::size_t bad = 0;
    std::string first_bad;
    auto complain = [&](std::string what) {
      if (bad++ == 0) first_bad = std::move(what);
    };
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t eol = text.find('\n', at);
      const std::string_view line = std::string_view(text).substr(at, eol - at);
      at = eol + 1;
      ++line_number;
      if (line_number == 1) {
        if (line != "listening on 127.0.0.1:3000") complain("the first line is not the banner");
        continue;
      }
      const bool name = line.rfind("soak-", 0) == 0;
      const bool hidden = line.rfind("h-", 0) == 0;
      std::uint64_t n = 0;
      const std::string_view digits = name || hidden ? line.substr(name ? 5 : 2) : line;
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if ((!name && !hidden) || digits.empty() || error != std::errc() ||
          end != digits.data() + digits.size() || n >= submissions_) {
        complain("line " + std::to_string(line_number) + " is unexpected: " + escaped(line, 200));
        continue;
      }
      auto& slot = name ? name_line[n] : hidden_line[n];
      if (slot != 0) {
        complain("line " + std::to_string(line_number) + " repeats " + std::string(line));
        continue;
      }
      slot = line_number;
      if (hidden && name_line[n] == 0) {
        complain("h-" + std::to_string(n) + " comes before soak-" + std::to_string(n));
      }
    }
    std::size_t missing = 0;
    for (std::uint64_t n : acknowledged_) {
      if (name_line[n] == 0 || hidden_line[n] == 0) {
        if (missing++ == 0) complain("submission " + std::to_string(n) + " is missing a line");
      }
    }
    notes_.push_back("standard output: " + std::to_string(line_number) + " lines for " +
                     std::to_string(acknowledged_.size()) + " accepted submissions");
    if (bad != 0) {
      failures_.push_back("standard output: " + std::to_string(bad) + " problems, the first: " +
                          first_bad);
    }
  }

  Options options_;
  Rng rng_;
  std::vector<std::unique_ptr<SoakConnection>> connections_;
  std::array<std::uint64_t, 4> counts_{};
  std::uint64_t submissions_ = 0;
  std::uint64_t opened_ = 0;
  std::vector<std::uint64_t> acknowledged_;
  std::vector<std::pair<double, long>> samples_;
  std::vector<std::string> notes_;
  std::vector<std::string> failures_;
};

// ---------------------------------------------------------------------------------------------

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr,
               "request_storm: %s\n"
               "usage: request_storm [--requests N] [--seed S] [--connections C] [--pid P]\n"
               "                     [--batch N] [--deadline-ms MS] [--quiet-ms MS] [--replay ID]\n"
               "       request_storm --soak SECONDS [--pid P] [--soak-stdout FILE]\n"
               "                     [--keepalive N] [--oneshot N] [--seed S]\n",
               problem);
  std::exit(2);
}

std::uint64_t number(const char* text, const char* option) {
  std::uint64_t value = 0;
  const std::string_view view(text);
  auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || end != view.data() + view.size()) {
    usage((std::string("bad value for ") + option).c_str());
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) usage(("missing value for " + std::string(option)).c_str());
    const char* value = argv[++i];
    if (option == "--requests") {
      options.requests = number(value, argv[i - 1]);
    } else if (option == "--seed") {
      options.seed = number(value, argv[i - 1]);
      options.seed_given = true;
    } else if (option == "--connections") {
      options.connections = std::max<std::size_t>(1, number(value, argv[i - 1]));
    } else if (option == "--pid") {
      options.pid = static_cast<long>(number(value, argv[i - 1]));
    } else if (option == "--batch") {
      options.batch = std::max<std::uint64_t>(1, number(value, argv[i - 1]));
    } else if (option == "--deadline-ms") {
      options.deadline_ms = static_cast<int>(number(value, argv[i - 1]));
    } else if (option == "--quiet-ms") {
      options.quiet_ms = static_cast<int>(number(value, argv[i - 1]));
    } else if (option == "--replay") {
      options.replay = number(value, argv[i - 1]);
    } else if (option == "--soak") {
      options.soak_seconds = static_cast<int>(number(value, argv[i - 1]));
    } else if (option == "--soak-stdout") {
      options.soak_stdout = value;
    } else if (option == "--keepalive") {
      options.soak_keepalive = number(value, argv[i - 1]);
    } else if (option == "--oneshot") {
      options.soak_oneshot = number(value, argv[i - 1]);
    } else {
      usage(("unknown option " + std::string(option)).c_str());
    }
  }
  if (!options.seed_given) {
    options.seed = static_cast<std::uint64_t>(
        std::chrono::system_clock::now().time_since_epoch().count() % 1'000'000'000);
  }
  if (options.soak_seconds > 0) return Soak(options).run();
  return Storm(options).run();
}
