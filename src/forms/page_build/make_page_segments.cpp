// Build step: lays out the two picture-bearing segments of the form page.
//
//   make_page_segments <picture_a.jpg> <picture_b.jpg> <outdir>
//
// writes <outdir>/form_segment.bin (the line feed ending line 12 through the indentation of
// line 30) and <outdir>/script_segment.bin (the "<br>" ending line 30 through the last line).
// Picture A stands wrapped on line 29 and plain on line 41; picture B plain on line 36 and
// wrapped on line 37. The lengths are checked against the page's fixed lengths, so a change of
// picture or of a line shows up here, at build time, rather than as a differently sized page.
//
// Standalone on purpose: it runs before the server library exists.
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr std::size_t form_segment_length = 285'198;
constexpr std::size_t script_segment_length = 865'811;

// The wrapped form cuts the base64 text into pieces of this many characters, each followed by
// the character reference for a line feed (76 is the MIME line length).
constexpr std::size_t wrapped_piece_length = 76;
constexpr std::string_view wrapped_piece_end = "&#10;";

constexpr std::string_view base64_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

unsigned byte_at(std::string_view bytes, std::size_t i) {
  return static_cast<unsigned char>(bytes[i]);
}

char sextet(unsigned group, unsigned shift) {
  return base64_alphabet[(group >> shift) & 63U];
}

std::string base64_plain(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned group =
        byte_at(bytes, i) << 16 | byte_at(bytes, i + 1) << 8 | byte_at(bytes, i + 2);
    text += sextet(group, 18);
    text += sextet(group, 12);
    text += sextet(group, 6);
    text += sextet(group, 0);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const unsigned group = byte_at(bytes, i) << 16 | (rest == 2 ? byte_at(bytes, i + 1) << 8 : 0U);
    text += sextet(group, 18);
    text += sextet(group, 12);
    text += rest == 2 ? sextet(group, 6) : '=';
    text += '=';
  }
  return text;
}

std::string base64_wrapped(std::string_view plain) {
  std::string text;
  const std::size_t pieces = (plain.size() + wrapped_piece_length - 1) / wrapped_piece_length;
  text.reserve(plain.size() + pieces * wrapped_piece_end.size());
  for (std::size_t at = 0; at < plain.size(); at += wrapped_piece_length) {
    text += plain.substr(at, wrapped_piece_length);
    text += wrapped_piece_end;
  }
  return text;
}

struct Picture {
  std::string plain;
  std::string wrapped;
};

// Indentation of a line: tabs first, then spaces.
struct Indent {
  std::size_t tabs = 0;
  std::size_t spaces = 0;
};

constexpr Indent sp(std::size_t n) {
  return {0, n};
}
constexpr Indent tab(std::size_t n) {
  return {n, 0};
}

// Appends lines to a segment; every line but the last of the page ends with a line feed.
class SegmentWriter {
 public:
  void indent(Indent in) {
    text_.append(in.tabs, '\t');
    text_.append(in.spaces, ' ');
  }
  void text(std::string_view piece) { text_ += piece; }
  void end_line() { text_ += '\n'; }
  void line(Indent in, std::string_view piece = {}) {
    indent(in);
    text(piece);
    end_line();
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Lines 13-29 and the indentation of line 30.
std::string form_segment(const Picture& a) {
  SegmentWriter out;
  out.end_line();  // ends line 12, the greeting
  out.line(sp(16), R"(<form action="/" method="post">)");
  out.line(sp(20), "<label>");
  out.line(sp(24), "Enter your name:");
  out.line(sp(24), R"(<input autocomplete="off" type="text" name="name">)");
  out.line(sp(20), "</label>");
  out.line({});
  out.line(sp(20), "<label>");
  out.line(sp(24), "Enter your email:");
  out.line(sp(24), R"(<input autocomplete="off" type="text" name="email">)");
  out.line(sp(20), "</label>");
  out.line(tab(5), R"(<input type="hidden" name="hidden1" value="hidden value">)");
  out.line(sp(20), R"(<input type="submit" value="Subscribe!">)");
  out.line(sp(16), "</form><br>");
  out.line(sp(16), R"(<button id="this_change">Click me to change picture!</button>)");
  out.line(sp(16), R"(<button id="btn3">Click me to change pic back to initial one!</button>)");
  out.line(sp(16), "<br>");
  out.indent(sp(16));
  out.text(R"(<img id="this1" src="data:image/jpeg;base64,)");
  out.text(a.wrapped);
  out.text(R"("><br>)");
  out.end_line();
  out.indent(sp(16));  // the directory text follows on line 30
  return out.take();
}

// The end of line 30 and lines 31-48.
std::string script_segment(const Picture& a, const Picture& b) {
  constexpr std::string_view set_source = "img2.setAttribute('src', 'data:image/jpeg;base64,";
  constexpr std::string_view set_source_unused =
      "//img2.setAttribute('src','data:image/jpeg;base64,";
  constexpr std::string_view set_source_end = "');";

  SegmentWriter out;
  out.text("<br>");
  out.end_line();
  out.indent(sp(16));
  out.text("<script>");
  out.indent(sp(16));
  out.end_line();
  out.line(sp(16), R"(let button2 = document.getElementById("this_change");)");
  out.line(sp(16), R"(let button3 = document.getElementById("btn3");)");
  out.line(sp(16), R"(let img2 = document.getElementById("this1");)");
  out.line(sp(16), R"(button2.addEventListener("click", function(){)");
  out.indent(tab(5));
  out.text(set_source);
  out.text(b.plain);
  out.text(set_source_end);
  out.end_line();
  out.indent(sp(20));
  out.text(set_source_unused);
  out.text(b.wrapped);
  out.text(set_source_end);
  out.end_line();
  out.line(sp(16), "});");
  out.line(sp(16));
  out.line(sp(16), R"(button3.addEventListener("click", function(){)");
  out.indent(tab(5));
  out.text(set_source);
  out.text(a.plain);
  out.text(set_source_end);
  out.end_line();
  out.line(sp(20));
  out.line(sp(16), "});");
  out.line({5, 16});
  out.line(sp(16), "</script>");
  out.line(sp(12), "</body>");
  out.line(sp(8), "</html>");
  out.indent(sp(8));  // the page ends here, without a line feed
  return out.take();
}

bool read_whole(const char* path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool write_whole(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

bool check_length(std::string_view name, std::size_t got, std::size_t want) {
  if (got == want) return true;
  std::fprintf(stderr,
               "make_page_segments: %.*s is %zu bytes, the page needs %zu "
               "(were the pictures or the page lines changed?)\n",
               static_cast<int>(name.size()), name.data(), got, want);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_page_segments <picture_a.jpg> <picture_b.jpg> <outdir>\n");
    return 2;
  }
  Picture pictures[2];
  for (int i = 0; i < 2; ++i) {
    std::string bytes;
    if (!read_whole(argv[1 + i], bytes)) {
      std::fprintf(stderr, "make_page_segments: cannot read %s\n", argv[1 + i]);
      return 1;
    }
    pictures[i].plain = base64_plain(bytes);
    pictures[i].wrapped = base64_wrapped(pictures[i].plain);
  }
  const Picture& a = pictures[0];
  const Picture& b = pictures[1];

  const std::string form = form_segment(a);
  const std::string script = script_segment(a, b);
  const bool form_ok = check_length("the form segment", form.size(), form_segment_length);
  const bool script_ok = check_length("the script segment", script.size(), script_segment_length);
  if (!form_ok || !script_ok) return 1;

  const std::string outdir = argv[3];
  const struct {
    const char* name;
    std::string_view bytes;
  } outputs[] = {{"form_segment.bin", form}, {"script_segment.bin", script}};
  for (const auto& output : outputs) {
    const std::string path = outdir + "/" + output.name;
    if (!write_whole(path, output.bytes)) {
      std::fprintf(stderr, "make_page_segments: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
