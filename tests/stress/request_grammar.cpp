/*
 * Builds HTTP/1.x requests as raw bytes, from ordinary to badly malformed, with the choices drawn
 * from rng_. request() writes the request line, gathers header lines in lines_, lets add_body
 * choose the body and append the headers that announce it, then joins everything and may damage
 * the result. lines_ and eol_ hold the state of the request being built, so the helpers that
 * append headers depend on request() having cleared lines_ first. tame_ narrows the choices to
 * milder ones and rules out the final damage. The pristine flag is only ever cleared here, never
 * set.
 */
#include "request_grammar.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>

namespace kestrel::stress {
namespace {

// The server's limits, so that requests land on both sides of them.
constexpr std::size_t body_limit = 2'097'152;
constexpr std::size_t head_limit = 417'792;
constexpr std::size_t target_limit = 65'534;

constexpr std::string_view token_chars =
    "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// The literal is split after \x80 because a hex escape takes in as many hex digits as follow it,
// and would swallow the 09a.
constexpr char interesting_list[] =
    "\r\n \t:\0\x7f\xff\x80"
    "09a%?#/<`\";,=&+";
// The list holds a zero byte, so its length comes from sizeof, less the terminator; a view made
// from the pointer alone would end at that zero.
constexpr std::string_view interesting_bytes(interesting_list, sizeof interesting_list - 1);

}  // namespace

// The order matters: the body is chosen before the header lines are written out, because its
// framing headers join lines_ and may be shuffled with the others. Damage comes last, on the
// finished bytes, so lengths announced in the head are not adjusted to it.
GeneratedRequest RequestGrammar::request() {
  GeneratedRequest out;
  eol_ = rng_.weighted({85, 12, 3}) == 0 ? "\r\n" : "\n";
  // Affects the header lines only: each then has an even chance of the other line ending, while
  // the request line and the closing empty line keep eol_.
  const bool mixed_eol = rng_.chance(0.03);

  std::string head;
  if (rng_.chance(0.04)) {
    for (std::size_t i = rng_.between(1, 3); i > 0; --i) head += eol_;
  }
  const std::string method = make_method();
  const std::string version = make_version();
  head += method;
  head += rng_.chance(0.01) ? rng_.pick<std::string_view>({"  ", "\t", ""}) : " ";
  head += make_target();
  head += rng_.chance(0.01) ? rng_.pick<std::string_view>({"  ", "\t", ""}) : " ";
  head += version;
  head += eol_;

  // One grammar makes all the requests of a connection, so lines left from the previous one must
  // go.
  lines_.clear();
  if (rng_.chance(0.85)) header("host", "127.0.0.1:3000");
  add_connection_headers();
  add_random_headers();
  if (rng_.chance(0.12)) header("expect", expect_value());

  // Only these two spellings count as a POST; any other method, even one that usually has a body,
  // gets the rarer content type and body.
  const bool post = method == "POST" || method == "post";
  if (post ? rng_.chance(0.9) : rng_.chance(0.08)) add_content_type();

  std::string body;
  add_body(post, body, out.pristine);

  if (!lines_.empty() && rng_.chance(0.5)) {
    // The line added last is often a framing header; the swap lets it turn up anywhere. It can
    // also part a folded continuation from the header it followed.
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

// Repeated entries in a pick act as weights: a tame method is GET in 3 cases of 10 and POST in 3
// of 10.
std::string RequestGrammar::make_method() {
  if (tame_) {
    return rng_.pick<std::string>(
        {"GET", "GET", "GET", "HEAD", "POST", "POST", "POST", "PUT", "OPTIONS", "get"});
  }
  switch (rng_.weighted({30, 10, 28, 3, 2, 2, 2, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1})) {
    case 0:
      return "GET";
    case 1:
      return "HEAD";
    case 2:
      return "POST";
    case 3:
      return "PUT";
    case 4:
      return "DELETE";
    case 5:
      return "OPTIONS";
    case 6:
      return "PATCH";
    case 7:
      return "CONNECT";
    case 8:
      return "TRACE";
    case 9:
      return "get";
    case 10:
      return "post";
    case 11:
      return "FOO";
    case 12:
      return rng_.pick<std::string>({"G@T", "GE(T", "G\"ET", "GET/", "\x80GET"});
    case 13:
      return "";
    case 14:
      return std::string(rng_.between(100, 5000), 'A');
    case 15:
      return "head";
    default: {
      std::string method;
      for (std::size_t i = rng_.between(1, 10); i > 0; --i) {
        // One character in ten or so is an arbitrary byte, which may be a space or a line feed and
        // so break up the request line.
        method += rng_.chance(0.9) ? token_chars[rng_.below(token_chars.size())] : rng_.byte();
      }
      return method;
    }
  }
}

std::string RequestGrammar::make_version() {
  if (tame_) return rng_.chance(0.75) ? "HTTP/1.1" : "HTTP/1.0";
  switch (rng_.weighted({62, 22, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1})) {
    case 0:
      return "HTTP/1.1";
    case 1:
      return "HTTP/1.0";
    case 2:
      return "HTTP/1.2";
    case 3:
      return "HTTP/2.0";
    case 4:
      return "HTTP/0.9";
    case 5:
      return "http/1.1";
    case 6:
      return "HTTP/1.1 ";
    case 7:
      return "HTTP/1.10";
    case 8:
      return "HTTP/1.";
    case 9:
      return "HTTP/";
    case 10:
      return "";
    default:
      // The explicit length of 9 keeps the zero byte after the 8 visible characters; without it
      // the string would end there and be an ordinary HTTP/1.1.
      return std::string("HTTP/1.1\0", 9);
  }
}

// The alphabet must not be empty: below(0) gives 0, which would then index past its end.
std::string RequestGrammar::random_text(std::size_t length, std::string_view alphabet) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += alphabet[rng_.below(alphabet.size())];
  return text;
}

// Percent signs are drawn like any other character, so broken escapes occur, and a length of 0
// leaves the caller with a bare "/?".
std::string RequestGrammar::query_text() {
  return random_text(rng_.between(0, 24), "abcxyz019=&%+-._~!$'()*,;:@/?");
}

// The form of the target is drawn without regard to the method, so "*" also comes without OPTIONS
// and host:port without CONNECT.
std::string RequestGrammar::make_target() {
  if (tame_) {
    switch (rng_.weighted({60, 10, 10, 5, 5, 5, 5})) {
      case 0:
        return "/";
      case 1:
        return "/?" + query_text();
      case 2:
        return rng_.pick<std::string>({"/missing", "/a/b/c", "/index.html", "/\""});
      case 3:
        return "*";
      case 4:
        return "http://127.0.0.1:3000/";
      case 5:
        return "127.0.0.1:3000";
      default:
        return "/#" + query_text();
    }
  }
  switch (rng_.weighted({40, 8, 8, 4, 5, 4, 3, 2, 2, 2, 2, 2, 2, 3, 2, 2, 1, 1, 1})) {
    case 0:
      return "/";
    case 1:
      return "/?" + query_text();
    case 2:
      return rng_.pick<std::string>(
          {"/missing", "/a/b/c", "/index.html", "/favicon.ico", "/%2F", "/.", "/..", "/x?"});
    case 3:
      return "*";
    case 4: {
      // Scheme, authority and path are drawn separately, which gives 5 x 7 x 5 = 175 combinations,
      // among them an empty authority and one with a space, which splits the target in two.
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
    case 6:
      return "/#" + query_text();
    case 7:
      return rng_.pick<std::string>({"/`", "/a`b", "/?`"});
    case 8:
      return rng_.pick<std::string>({"/\"", "/a\"b"});
    case 9:
      return rng_.pick<std::string>({"/?a\"b", "/?\""});
    case 10:
      return rng_.pick<std::string>({"/<", "/>", "/?<", "/#<", "<"});
    case 11:
      return rng_.pick<std::string>({"/%", "/%zz", "/%00", "/%ff"});
    case 12:
      return rng_.pick<std::string>({"//", "///", "//?a"});
    case 13: {
      std::string target = rng_.chance(0.5) ? "/" : "";
      for (std::size_t i = rng_.between(1, 12); i > 0; --i) target += rng_.byte();
      return target;
    }
    case 14:
      return rng_.pick<std::string>({"/\xc3\xa9", "/\xff", "/?\x80", "/\x7f"});
    case 15:
      return "/?name=a&email=b&hidden1=c";
    case 16: {
      // Lengths of 65,533, 65,534 and 65,535, or 65,536 to 69,534. The inner draw is made
      // whichever entry is picked, since the whole list is evaluated first.
      const std::size_t length = rng_.pick<std::size_t>(
          {target_limit - 1, target_limit, target_limit + 1, target_limit + rng_.between(2, 4000)});
      std::string target = rng_.chance(0.5) ? "/" : "/?";
      // The prefix counts towards the length: for 65,533 with "/?", 65,531 letters follow.
      target += std::string(length - target.size(), 'a');
      return target;
    }
    case 17:
      return "";
    default:
      return rng_.pick<std::string>({"/ /", "/\t/", "/ ", "/\r/"});
  }
}

// Appends a line without its line ending, which request() adds. Three of the six separators are a
// single space, so that is the choice half the time. Lines that must break the name-colon-value
// form are pushed to lines_ directly instead.
void RequestGrammar::header(std::string_view name, std::string_view value) {
  std::string line(name);
  line += ':';
  line += rng_.pick<std::string_view>({"", " ", " ", " ", "\t", "  "});
  line += value;
  if (rng_.chance(0.05)) line += rng_.pick<std::string_view>({" ", "\t", "  "});
  lines_.push_back(std::move(line));
}

std::string RequestGrammar::expect_value() {
  return rng_.pick<std::string>({"100-continue", "100-continue", "100-continue", "100-Continue",
                                 "100-continuex", "", "200-ok"});
}

// Weights are relative and need not add up to 100: here they sum to 95, so no connection header is
// sent in 70 of 95 cases.
void RequestGrammar::add_connection_headers() {
  switch (rng_.weighted({70, 8, 8, 2, 1, 2, 1, 1, 1, 1})) {
    case 0:
      return;
    case 1:
      header("connection", "close");
      return;
    case 2:
      header("connection", "keep-alive");
      return;
    case 3:
      header("Connection", "Keep-Alive");
      return;
    case 4:
      header("connection", "CLOSE");
      return;
    case 5:
      header("connection", "keep-alive, close");
      return;
    case 6:
      header("connection", "upgrade");
      header("upgrade", "h2c");
      return;
    case 7:
      header("connection", "foo ,close");
      return;
    case 8:
      header("connection", "");
      return;
    default:
      header("connection", "keep-alive");
      // Two lines of the same name amount to the list "keep-alive, close", so this puts the same
      // contradiction in another form.
      header("connection", "close");
      return;
  }
}

void RequestGrammar::add_random_headers() {
  if (!tame_ && rng_.chance(0.02)) {
    // Around the header-line limit.
    const std::size_t total = rng_.pick<std::size_t>({99, 100, 101, 102, rng_.between(103, 400)});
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
  // The index drawn is itself the number of headers: 0 in 30 cases of 100, up to 6 in 5 of 100.
  for (std::size_t count = rng_.weighted({30, 25, 15, 10, 10, 5, 5}); count > 0; --count) {
    const std::size_t kind = rng_.weighted({30, 20, 6, 4, 3, 3, 3, 3, 3, 4, 3});
    // Kinds 3 to 7 are the malformed ones. A skipped kind still uses up its turn, so a tame
    // request may get fewer headers than were drawn.
    if (tame_ && kind >= 3 && kind <= 7) continue;
    switch (kind) {
      case 0:
        header(rng_.pick<std::string>({"user-agent", "accept", "accept-encoding", "cookie",
                                       "X-Request-Id", "ACCEPT-LANGUAGE", "referer"}),
               rng_.pick<std::string>(
                   {"*/*", "storm/1", "gzip, br", "a=b; c=d", "en", "http://127.0.0.1:3000/"}));
        break;
      case 1:
        header(random_text(rng_.between(1, 20), token_chars),
               random_text(rng_.between(0, 40), "abc XYZ 0123-_=;,/\"'()[]{}\t~"));
        break;
      case 2:
        header("x-utf8", rng_.pick<std::string>({"caf\xc3\xa9", "\x80\xff", "\xe2\x82\xac"}));
        break;
      case 3:
        // The middle character is appended as a char, so a zero byte stays inside the value
        // instead of ending the string.
        header("x-control",
               std::string("a") + rng_.pick<char>({'\0', '\x01', '\x7f', '\x1b'}) + "b");
        break;
      case 4:
        // Pushed directly, since header() would put the colon right after the name.
        lines_.push_back("x-space : value");
        break;
      case 5:
        lines_.push_back(rng_.pick<std::string>(
            {"x@y: z", ": no-name", "x y: z", "\x80x: y", "x(y): z", "\tx: y"}));
        break;
      case 6:
        header("x-fold", "a");
        lines_.push_back(rng_.pick<std::string>({" folded", "\tfolded"}));
        break;
      case 7:
        // The empty entry becomes a bare line ending, which closes the head early.
        lines_.push_back(rng_.pick<std::string>({"garbage", "x-no-colon value", ""}));
        break;
      case 8:
        header("x-empty", "");
        break;
      case 9:
        // Tame requests get these too. Several may meet in one request: five at the full 100,000
        // bytes already exceed head_limit.
        header("x-long", std::string(rng_.between(1000, 100'000), 'v'));
        break;
      default:
        header("upgrade", rng_.pick<std::string>({"h2c", "websocket"}));
        break;
    }
  }
}

// Besides the plain form type there are near misses on both sides, one letter too many and one too
// few. The last two cases send the same pair of types in opposite orders, so a reader that takes
// the first and one that takes the last disagree.
void RequestGrammar::add_content_type() {
  const std::string form = "application/x-www-form-urlencoded";
  switch (rng_.weighted({50, 10, 4, 3, 4, 4, 3, 2, 2, 2, 2, 2})) {
    case 0:
      header("content-type", form);
      break;
    case 1:
      header("Content-Type", form + "; charset=UTF-8");
      break;
    case 2:
      header("content-type", "Application/x-www-form-urlencoded");
      break;
    case 3:
      header("content-type", form + "X");
      break;
    case 4:
      header("content-type", "multipart/form-data; boundary=x");
      break;
    case 5:
      header("content-type", "text/plain");
      break;
    case 6:
      header("content-type", form + "; x=\x80");
      break;
    case 7:
      header("content-type", form + "\t; a=b");
      break;
    case 8:
      header("content-type", "");
      break;
    case 9:
      header("content-type", form.substr(0, form.size() - 1));
      break;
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

// The result goes into the body as it stands, with no further encoding; the escapes here are
// deliberate text, some of them cut short or not hexadecimal.
std::string RequestGrammar::form_value() {
  switch (rng_.weighted({40, 10, 8, 6, 5, 5, 4, 4, 3})) {
    case 0:
      return random_text(rng_.between(0, 16), "abcdefghijklmnopqrstuvwxyz0123456789");
    case 1:
      return "hello+world";
    case 2:
      return "caf%C3%A9";
    case 3:
      return "line1%0Aline2";
    case 4:
      return "%zz";
    case 5:
      return "%FF%FE";
    case 6:
      return "%";
    case 7:
      return "a%2";
    default:
      // An "&" or "=" drawn here can split the value into further fields, and the two bytes of the
      // accented letter are drawn singly, so the text is often not valid UTF-8.
      return random_text(rng_.between(1, 30), "abc%+=&;\xc3\xa9\x80 ");
  }
}

// Each known key is left out in 5% of cases and, when present, repeated with a fresh value in 3%.
// An odd extra field may follow before the order is disturbed.
std::string RequestGrammar::form_body() {
  std::vector<std::string> fields;
  for (std::string_view key : {"name", "email", "hidden1"}) {
    if (rng_.chance(0.05)) continue;  // missing field
    fields.push_back(std::string(key) + "=" + form_value());
    if (rng_.chance(0.03)) fields.push_back(std::string(key) + "=" + form_value());
  }
  if (rng_.chance(0.1)) fields.push_back(rng_.pick<std::string>({"x=1", "novalue", "=v", ""}));
  // A shuffle from the back whose steps are each taken only 30% of the time, so the usual order
  // survives often: with three fields, both steps are skipped in 0.7 x 0.7 = 49% of cases.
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

// The result is exactly size bytes long. The fixed part takes 27 of them, so size must be at least
// 27: below that the subtraction wraps round to a huge count. A size of 30 gives an email of
// "eee".
std::string RequestGrammar::sized_form_body(std::size_t size) {
  std::string body = "name=big&hidden1=big&email=";
  body += std::string(size - body.size(), 'e');
  return body;
}

// Encodes content as chunks of random size, then the zero chunk: "hello" cut after two bytes
// becomes "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n". Empty content yields the zero chunk alone, because a
// chunk of size 0 would end the body.
std::string RequestGrammar::chunked(std::string_view content, bool& pristine) {
  std::string out;
  while (!content.empty()) {
    // Half the time the chunk takes all that is left. It is never smaller than 1, so the loop
    // ends.
    const std::size_t size = std::min(
        content.size(), rng_.chance(0.5) ? content.size() : rng_.between(1, content.size()));
    char hex[32];
    std::snprintf(hex, sizeof hex, rng_.chance(0.8) ? "%zx" : "%zX", size);
    // Leading zeros leave the value alone: 0005 is still a chunk of 5.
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
  // Trailer lines belong between the zero chunk and the empty line that ends the body.
  if (rng_.chance(0.05)) out += "x-trailer: t\r\n";
  out += "\r\n";
  return out;
}

// Works in two steps: first the content, then how it is announced. The headers go to lines_ and
// the bytes to body, so it must run before request() writes out the header lines.
void RequestGrammar::add_body(bool post, std::string& body, bool& pristine) {
  std::string content;
  if (rng_.chance(0.002)) {
    // Around the body limit: exactly at it, or one byte over.
    content = sized_form_body(rng_.chance(0.5) ? body_limit : body_limit + 1);
  } else if (post ? rng_.chance(0.85) : rng_.chance(0.1)) {
    content =
        post && rng_.chance(0.9) ? form_body() : random_text(rng_.between(0, 64), token_chars);
  } else if (!post || rng_.chance(0.5)) {
    // Reached by every non-POST without content and by half of such POSTs. The other half go on
    // with empty content, so that a length of 0 or a lone zero chunk is framed explicitly.
    if (rng_.chance(0.05)) header("content-length", "0");
    return;
  }

  const std::string length = std::to_string(content.size());
  // Tame requests draw only among the first three cases: a correct length, chunks, or the same
  // length given twice.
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
      // Two lengths that contradict each other, such as 5 and 6 for five bytes.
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
      // Without this, size() - 1 would wrap round on empty content; now a length of 0 is announced
      // and one byte is left over.
      if (content.empty()) content = "x";
      header("content-length", std::to_string(content.size() - 1));
      body = content;
      pristine = false;
      return;
    case 7: {
      header("transfer-encoding", "chunked");
      const std::string size_line = rng_.pick<std::string>(
          {"zz\r\n", "-1\r\n", "ffffffffffffffffffffff\r\n", "\r\n", " 5\r\n", "5 x\r\n"});
      // After the odd size line the rest has the shape of a proper chunk and ending. With five
      // bytes of content, reading " 5" or "5 x" as 5 makes the whole body valid.
      body = size_line + content + "\r\n0\r\n\r\n";
      // A lenient decoder may take the last two as a size of 5.
      if (size_line[0] == ' ' || size_line[0] == '5') pristine = false;
      return;
    }
    case 8:  // never ends
      header("transfer-encoding", "chunked");
      body = chunked(content, pristine);
      // Without a trailer or a last extension the encoding ends in "0\r\n\r\n": dropping 5 bytes
      // removes the zero chunk, dropping 2 only the closing empty line. It is at least 5 bytes
      // long, so the subtraction cannot wrap.
      body.resize(body.size() - (rng_.chance(0.5) ? 5 : 2));
      pristine = false;
      return;
    case 9:
      // The length counts the content before encoding: "hello" announces 5, while its single plain
      // chunk and the ending take 15 bytes.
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
      // All of these are far above body_limit, and some do not fit in 64 bits at all.
      header("content-length",
             rng_.pick<std::string>({"99999999999", "18446744073709551616", "4294967296",
                                     "999999999999999999999999999999"}));
      body = content;
      pristine = false;
      return;
  }
}

// Makes one to three edits, each at a fresh position and on the result of the one before, so a
// later edit can hit what an earlier one put in.
void RequestGrammar::mutate(std::string& bytes) {
  for (std::size_t count = rng_.between(1, 3); count > 0; --count) {
    // An earlier edit may have removed everything, and the edits below need a byte at position at.
    if (bytes.empty()) bytes = "\r\n";
    const std::size_t at = rng_.below(bytes.size());
    switch (rng_.below(12)) {
      case 0:
        bytes[at] = static_cast<char>(bytes[at] ^ (1 << rng_.below(8)));
        break;
      case 1:
        bytes[at] = interesting_bytes[rng_.below(interesting_bytes.size())];
        break;
      case 2: {
        std::string inserted;
        for (std::size_t i = rng_.between(1, 8); i > 0; --i) {
          inserted += rng_.chance(0.7) ? interesting_bytes[rng_.below(interesting_bytes.size())]
                                       : rng_.byte();
        }
        bytes.insert(at, inserted);
        break;
      }
      case 3:
        // Near the end fewer bytes go: erase stops at the end of the string.
        bytes.erase(at, rng_.between(1, 16));
        break;
      case 4:
        bytes.resize(at);
        break;
      case 5:
      case 6:
      case 10: {
        // Finds the line around at, with its line feed: in "a\nbb\ncc" with at 3, start is 2 and
        // end is 5, which is "bb\n".
        const std::size_t start =
            bytes.rfind('\n', at) == std::string::npos ? 0 : bytes.rfind('\n', at) + 1;
        std::size_t end = bytes.find('\n', at);
        end = end == std::string::npos ? bytes.size() : end + 1;
        const std::string line = bytes.substr(start, end - start);
        // The edits still to be made choose what happens: with 3 left the line is deleted, with 2
        // or 1 it is doubled. A deletion can therefore only be the first of three edits.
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
        // Only the carriage return goes, which leaves a bare line feed.
        if (crlf != std::string::npos) bytes.erase(crlf, 1);
        break;
      }
      case 8:
        bytes.insert(at, "\r\n");
        break;
      case 9:
        // Sends the whole message twice over. The bound keeps repeated doubling in check: 99,999
        // bytes become 199,998 and are not doubled again.
        if (bytes.size() < 100'000) bytes += bytes;
        break;
      default: {
        const std::size_t digit = bytes.find_first_of("0123456789", at);
        if (digit != std::string::npos) {
          const std::size_t end = bytes.find_first_not_of("0123456789", digit);
          // Replaces the whole run of digits, be it a length, a chunk size, a port or a version.
          // The random shift spreads the magnitudes: by 63 it leaves 0 or 1, by 0 up to 20 digits.
          bytes.replace(digit, (end == std::string::npos ? bytes.size() : end) - digit,
                        std::to_string(rng_.next() >> rng_.below(64)));
        }
        break;
      }
    }
  }
}
}  // namespace kestrel::stress
