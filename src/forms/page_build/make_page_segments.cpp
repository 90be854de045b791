// Build step: cuts the form page's template into its fixed segments and fills in the pictures.
//
//   make_page_segments <form_page.html> <picture_a.jpg> <picture_b.jpg> <outdir>
//
// The template (assets/form_page.html) holds the page's exact bytes, with markers in place of
// what is not written out in it:
//
//   {{picture_a_wrapped}}  picture A in base64, cut into pieces of 76 characters, each followed
//   {{picture_b_wrapped}}  by "&#10;" (the last piece too)
//   {{picture_a_plain}}    picture A in base64 on one line
//   {{picture_b_plain}}    picture B in base64 on one line
//   {{segment}}            a cut between two fixed segments (around the greeting line)
//   {{directory}}          where the server puts the directory text at run time
//
// so the template reads: head {{segment}} greeting {{segment}} form {{directory}} script. The
// page itself never holds "{{" (base64 cannot either), so the markers cannot be mistaken for
// page text; an unknown marker is an error.
//
// Every byte outside the markers is page text: the tabs in the indentation, the trailing spaces
// on several lines, the empty first line and the missing line feed at the end all count. The
// template is therefore marked in .gitattributes (-text: git never converts its line ends) and in
// .editorconfig (no trailing-whitespace trimming, no final line feed added). An editor that
// changes it anyway cannot change the page silently: each segment's length is checked below
// against `expected_segments`, and a difference fails the build. When the page or a picture is
// changed on purpose, the lengths there are the one place to update; this program writes them
// into page_lengths.hpp, which everything else (form_page.hpp, the tests) includes.
//
// Writes <outdir>/{head,greeting,form,script}_segment.bin, linked in by page_segments.S, and
// <outdir>/page_lengths.hpp.
//
// Standalone on purpose: it runs before the server library exists.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct ExpectedSegment {
  std::string_view name;  // names the output file and the length constant
  std::size_t length;
};

// The page's fixed segments in order, with the lengths they must have.
constexpr std::array<ExpectedSegment, 4> expected_segments = {{
    {"head", 183},        // lines 1-11 and the four tabs that open line 12
    {"greeting", 46},     // the text of line 12
    {"form", 285'198},    // the end of line 12 to the indentation of line 30; picture A
    {"script", 865'811},  // the end of line 30 to the end of the page; pictures B, B and A
}};

// The wrapped form cuts the base64 text into pieces of this many characters, each followed by
// the character reference for a line feed (76 is the MIME line length).
constexpr std::size_t wrapped_piece_length = 76;
constexpr std::string_view wrapped_piece_end = "&#10;";

constexpr std::string_view base64_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::string_view marker_open = "{{";
constexpr std::string_view marker_close = "}}";
constexpr std::string_view segment_marker = "segment";
constexpr std::string_view directory_marker = "directory";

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

// A marker that is replaced by generated text.
struct Fill {
  std::string_view marker;
  std::string text;
};

// The template with its fills done, cut at {{segment}} and {{directory}}.
struct CutTemplate {
  std::vector<std::string> segments{std::string()};
  std::vector<std::string_view> cuts;  // the marker that ends each segment but the last
};

// Marker names are lower-case words joined by '_'.
bool is_marker_name(std::string_view name) {
  return !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == name.npos;
}

bool cut_template(std::string_view rest, const std::vector<Fill>& fills, CutTemplate& out) {
  for (;;) {
    const std::size_t open = rest.find(marker_open);
    out.segments.back() += rest.substr(0, open);
    if (open == std::string_view::npos) return true;
    rest.remove_prefix(open + marker_open.size());
    const std::size_t close = rest.find(marker_close);
    const std::string_view marker = rest.substr(0, close);
    if (close == std::string_view::npos || !is_marker_name(marker)) {
      std::fprintf(stderr,
                   "make_page_segments: the template has a \"{{\" that opens no marker, before "
                   "\"%.*s\"\n",
                   static_cast<int>(std::min<std::size_t>(rest.size(), 30)), rest.data());
      return false;
    }
    rest.remove_prefix(close + marker_close.size());
    if (marker == segment_marker || marker == directory_marker) {
      out.cuts.push_back(marker);
      out.segments.emplace_back();
      continue;
    }
    bool known = false;
    for (const Fill& fill : fills) {
      if (marker == fill.marker) {
        out.segments.back() += fill.text;
        known = true;
        break;
      }
    }
    if (!known) {
      std::fprintf(stderr, "make_page_segments: unknown marker {{%.*s}} in the template\n",
                   static_cast<int>(marker.size()), marker.data());
      return false;
    }
  }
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
  if (!out) std::fprintf(stderr, "make_page_segments: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

std::string lengths_header() {
  std::ostringstream out;
  out << "// Generated by make_page_segments from assets/form_page.html; do not edit.\n"
         "// The lengths of the form page's fixed segments, checked when they were generated.\n"
         "#pragma once\n\n#include <cstddef>\n\nnamespace kestrel {\n\n";
  for (const ExpectedSegment& segment : expected_segments) {
    out << "inline constexpr std::size_t page_" << segment.name << "_length = " << segment.length
        << ";\n";
  }
  out << "\n// The page without the directory text.\n"
         "inline constexpr std::size_t page_fixed_length =\n    ";
  for (std::size_t i = 0; i < expected_segments.size(); ++i) {
    out << (i == 0 ? "" : " + ") << "page_" << expected_segments[i].name << "_length";
  }
  out << ";\n\n}  // namespace kestrel\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: make_page_segments <form_page.html> <picture_a.jpg> <picture_b.jpg> "
                 "<outdir>\n");
    return 2;
  }
  std::string inputs[3];
  for (int i = 0; i < 3; ++i) {
    if (!read_whole(argv[1 + i], inputs[i])) {
      std::fprintf(stderr, "make_page_segments: cannot read %s\n", argv[1 + i]);
      return 1;
    }
  }
  const std::string& page_template = inputs[0];
  const std::string plain_a = base64_plain(inputs[1]);
  const std::string plain_b = base64_plain(inputs[2]);
  const std::vector<Fill> fills = {
      {"picture_a_plain", plain_a},
      {"picture_a_wrapped", base64_wrapped(plain_a)},
      {"picture_b_plain", plain_b},
      {"picture_b_wrapped", base64_wrapped(plain_b)},
  };

  CutTemplate cut;
  if (!cut_template(page_template, fills, cut)) return 1;
  const std::vector<std::string_view> expected_cuts = {segment_marker, segment_marker,
                                                       directory_marker};
  if (cut.cuts != expected_cuts) {
    std::fprintf(stderr,
                 "make_page_segments: the template must read head {{segment}} greeting "
                 "{{segment}} form {{directory}} script\n");
    return 1;
  }

  bool lengths_ok = true;
  for (std::size_t i = 0; i < expected_segments.size(); ++i) {
    const ExpectedSegment& expected = expected_segments[i];
    if (cut.segments[i].size() == expected.length) continue;
    std::fprintf(stderr,
                 "make_page_segments: the %.*s segment is %zu bytes, the page needs %zu (were the "
                 "pictures or the template changed, or its whitespace?)\n",
                 static_cast<int>(expected.name.size()), expected.name.data(),
                 cut.segments[i].size(), expected.length);
    lengths_ok = false;
  }
  if (!lengths_ok) return 1;

  const std::string outdir = argv[4];
  for (std::size_t i = 0; i < expected_segments.size(); ++i) {
    const std::string path = outdir + "/" + std::string(expected_segments[i].name) + "_segment.bin";
    if (!write_whole(path, cut.segments[i])) return 1;
  }
  if (!write_whole(outdir + "/page_lengths.hpp", lengths_header())) return 1;
  return 0;
}
