// The form page: segment lengths, the exact text of every line, the pictures in each of their
// four places, and the directory text of the running executable.
#include "forms/form_page.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "app/executable_directory.hpp"

namespace kestrel {
namespace {

using namespace std::string_literals;

// Ends in a slash, like the texts `directory_text_of` returns, so a test can put `<br>` right
// after it.
constexpr std::string_view sample_directory = "/opt/site/bin/";

// The committed pictures in the source tree's assets/.
std::string committed_picture(std::string_view name) {
  // `KESTREL_SOURCE_DIR` has to be defined by the build. It lets the tests find the pictures
  // whatever directory they are started from.
  const std::filesystem::path path =
      std::filesystem::path(KESTREL_SOURCE_DIR) / "assets" / std::string(name);
  std::ifstream in(path, std::ios::binary);
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. When the file
  // can't be opened the function goes on and returns an empty string, which then fails the length
  // checks too.
  EXPECT_TRUE(in) << "cannot open " << path;
  // Stream buffer iterators hand over every byte, including those that look like white space,
  // which formatted reading would skip.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string& picture_a() {
  // Read once, on the first call; the returned reference stays valid for the rest of the run.
  static const std::string bytes = committed_picture("picture_a.jpg");
  return bytes;
}

const std::string& picture_b() {
  static const std::string bytes = committed_picture("picture_b.jpg");
  return bytes;
}

// Lines of the page, numbered from 1 as in the comments below (lines()[0] is unused).
std::vector<std::string> lines_of(const std::string& page) {
  // The unused slot makes page line n sit at index n, so a page with 48 lines gives a vector of
  // 49.
  std::vector<std::string> lines{""};
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = page.find('\n', start);
    // The rest after the last line feed is a line too, even when empty: "a\n" gives "a" and "".
    // The number of lines is therefore the number of line feeds plus one.
    if (end == std::string::npos) {
      lines.push_back(page.substr(start));
      return lines;
    }
    lines.push_back(page.substr(start, end - start));
    start = end + 1;
  }
}

const std::string& sample_page() {
  // Joined once and shared by the tests. `sample_lines` splits this same text, and the views that
  // `between` cuts from its lines stay valid because both are static.
  static const std::string page = FormPage{std::string(sample_directory)}.joined();
  return page;
}

const std::vector<std::string>& sample_lines() {
  static const std::vector<std::string> lines = lines_of(sample_page());
  return lines;
}

std::string sp(std::size_t n) {
  // Parentheses select the constructor that takes a count and a character; braces would be read as
  // a list of characters.
  return std::string(n, ' ');
}
std::string tab(std::size_t n) {
  return std::string(n, '\t');
}

// Strict standard-alphabet decoding with '=' padding; sets `ok` to false on anything else.
std::string base64_decode(std::string_view text, bool& ok) {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Empty text passes as valid and decodes to nothing, so a caller that expects a picture must
  // also compare the bytes.
  ok = text.size() % 4 == 0;
  std::string bytes;
  // The loop stops after the first bad group, but that group's bytes have already been appended.
  // The result means something only while `ok` is true.
  for (std::size_t at = 0; ok && at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    unsigned group = 0;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[at + i];
      unsigned value = 0;
      // '=' counts as padding only in the third or fourth place of the last group. Elsewhere it
      // falls through to the alphabet search, isn't found there and clears `ok`. The `padding ==
      // 0` test below likewise rejects a letter after '=', as in "TQ=A".
      if (c == '=' && last && i >= 2) {
        ++padding;
      } else if (const std::size_t found = alphabet.find(c);
                 found != std::string_view::npos && padding == 0) {
        value = static_cast<unsigned>(found);
      } else {
        ok = false;
      }
      // Four characters of six bits make 24 bits, the first character highest; padding shifts in
      // zeros.
      group = (group << 6) | value;
    }
    bytes += static_cast<char>((group >> 16) & 0xFF);
    // Each '=' takes away one byte. "TWE=" has the values 19, 22 and 4 and one padding character,
    // so it gives the two bytes "Ma"; with two padding characters only the first byte is kept.
    if (padding < 2) bytes += static_cast<char>((group >> 8) & 0xFF);
    if (padding < 1) bytes += static_cast<char>(group & 0xFF);
  }
  return bytes;
}

// The text of `line` between `prefix` and `suffix`, or a test failure.
std::string_view between(std::string_view line, std::string_view prefix, std::string_view suffix) {
  // Failure messages show at most 120 characters, since a picture line runs to hundreds of
  // thousands.
  EXPECT_TRUE(line.starts_with(prefix)) << line.substr(0, 120);
  // The `min` keeps the start from wrapping below zero: a line of 5 characters subtracts 5 and is
  // shown whole.
  EXPECT_TRUE(line.ends_with(suffix))
      << line.substr(line.size() - std::min<std::size_t>(line.size(), 120));
  // The expectations above don't stop the function, so the condition is tested again before
  // cutting. The empty view returned here then fails the caller's length check.
  if (!line.starts_with(prefix) || !line.ends_with(suffix)) return {};
  return line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
}

void expect_plain_picture(std::string_view text, const std::string& jpeg) {
  bool ok = false;
  const std::string decoded = base64_decode(text, ok);
  EXPECT_TRUE(ok);
  // Each started group of three bytes takes four characters: 200,116 bytes make 66,706 groups and
  // so 266,824 characters.
  EXPECT_EQ(text.size(), (jpeg.size() + 2) / 3 * 4);
  // Compared inside EXPECT_TRUE so that a mismatch prints a short message instead of two binary
  // pictures.
  EXPECT_TRUE(decoded == jpeg) << "decodes to " << decoded.size() << " bytes, not the picture";
}

// Pieces of 76 characters (the last may be shorter), each followed by "&#10;".
void expect_wrapped_picture(std::string_view text, const std::string& jpeg) {
  constexpr std::string_view piece_end = "&#10;";
  std::string plain;
  std::size_t pieces = 0;
  while (!text.empty()) {
    const std::size_t end = text.find(piece_end);
    // ASSERT leaves this helper at once. Going on with `npos` would compute a wrong length for
    // `remove_prefix` below.
    ASSERT_NE(end, std::string_view::npos) << "a piece without its line feed reference";
    const std::string_view piece = text.substr(0, end);
    // Only the view moves; `piece` still points at the same characters. At least five characters
    // go on each pass, so the loop ends.
    text.remove_prefix(end + piece_end.size());
    // Nothing left means that `piece` was the last one, which alone may be shorter than 76
    // characters but not empty.
    if (text.empty()) {
      EXPECT_GE(piece.size(), 1u);
      EXPECT_LE(piece.size(), 76u);
    } else {
      ASSERT_EQ(piece.size(), 76u) << "piece " << pieces;
    }
    plain += piece;
    ++pieces;
  }
  // Rounds up: 266,824 characters fill 3,510 pieces and leave 64 for one more, 3,511 in all. Empty
  // text gives zero pieces and fails in the comparison with the picture that follows.
  EXPECT_EQ(pieces, (plain.size() + 75) / 76);
  expect_plain_picture(plain, jpeg);
}

// ---------------------------------------------------------------------------------------------
// Lengths

// The lengths come from page_lengths.hpp, written by the generator that checked them.
TEST(FormPageSegments, HaveTheirFixedLengths) {
  EXPECT_EQ(page_head_segment().size(), page_head_length);
  EXPECT_EQ(page_greeting_segment().size(), page_greeting_length);
  EXPECT_EQ(page_form_segment().size(), page_form_length);
  EXPECT_EQ(page_script_segment().size(), page_script_length);
  // The fixed length leaves out the directory, the one part of the page that varies.
  EXPECT_EQ(page_head_segment().size() + page_greeting_segment().size() +
                page_form_segment().size() + page_script_segment().size(),
            page_fixed_length);
}

// The template's cuts: after the tabs that open line 12, around the greeting, and around the
// directory text on line 30.
TEST(FormPageSegments, MeetWhereTheLinesSay) {
  EXPECT_TRUE(page_head_segment().ends_with("<body> \n" + tab(4)));
  EXPECT_TRUE(page_form_segment().starts_with("\n" + sp(16) + "<form "));
  EXPECT_TRUE(page_form_segment().ends_with("\"><br>\n" + sp(16)));
  EXPECT_TRUE(page_script_segment().starts_with("<br>\n" + sp(16) + "<script>"));
}

TEST(FormPageSegments, GreetingIsTheFixedLine) {
  EXPECT_EQ(page_greeting_segment(), "This is testing var1 of string added here.<br>");
}

TEST(FormPage, LengthIsTheFixedLengthPlusTheDirectory) {
  // The `s` suffix makes all four entries std::string, as the braced list needs one common type.
  // Empty text is included: the page is then exactly `page_fixed_length` long.
  for (const std::string& directory : {""s, "/"s, std::string(sample_directory),
                                       "The process path could not be determined... "s}) {
    const FormPage page{directory};
    EXPECT_EQ(page.size(), page_fixed_length + directory.size());
    EXPECT_EQ(page.joined().size(), page.size());
  }
}

TEST(FormPage, JoinsTheSegmentsInOrder) {
  const std::string expected = std::string(page_head_segment()) +
                               std::string(page_greeting_segment()) +
                               std::string(page_form_segment()) + std::string(sample_directory) +
                               std::string(page_script_segment());
  // A failing EXPECT_EQ would print both pages, whose pictures alone take 1,149,466 characters.
  EXPECT_TRUE(sample_page() == expected);
}

// ---------------------------------------------------------------------------------------------
// Lines

TEST(FormPage, BeginsWithALineFeedAndTheDoctype) {
  EXPECT_TRUE(sample_page().starts_with("\n        <!doctype html>\n"));
}

TEST(FormPage, EndsWithoutALineFeed) {
  EXPECT_TRUE(sample_page().ends_with("\n        </html>\n        "));
}

TEST(FormPage, HasFortyEightLines) {
  // Less one for the unused slot at index 0.
  EXPECT_EQ(sample_lines().size() - 1, 48u);
}

TEST(FormPage, DirectoryLineEndsWithTheDirectoryAndBreak) {
  // ASSERT guards the indexing below: with fewer lines, `[30]` could read past the end of the
  // vector.
  ASSERT_EQ(sample_lines().size(), 49u);
  EXPECT_EQ(sample_lines()[30], sp(16) + "/opt/site/bin/<br>");
  EXPECT_NE(sample_page().find("/opt/site/bin/<br>\n"), std::string::npos);
}

TEST(FormPage, UnknownDirectoryTextStandsOnLineThirty) {
  // `lines_of` copies each line, so the temporary page may go at the end of this statement.
  const std::vector<std::string> lines =
      lines_of(FormPage{"The process path could not be determined... "}.joined());
  ASSERT_EQ(lines.size(), 49u);
  EXPECT_EQ(lines[30], sp(16) + "The process path could not be determined... <br>");
}

TEST(FormPage, HiddenInputCarriesItsFixedValue) {
  ASSERT_EQ(sample_lines().size(), 49u);
  EXPECT_EQ(sample_lines()[23],
            tab(5) + R"(<input type="hidden" name="hidden1" value="hidden value">)");
}

struct ExpectedLine {
  // Counted from 1 and used directly as the index into `sample_lines`.
  std::size_t number;
  std::string text;
};

// Every line that holds no picture and no directory, byte for byte.
const std::vector<ExpectedLine>& fixed_lines() {
  static const std::vector<ExpectedLine> lines = {
      {1, ""},
      {2, sp(8) + "<!doctype html>"},
      {3, sp(8) + "<html>"},
      {4, sp(12) + "<head>"},
      {5, sp(12) + "<style>"},
      {6, sp(12) + "input{"},
      {7, tab(4) + "color:red;"},
      {8, tab(3) + "}"},
      {9, sp(12) + "</style>"},
      {10, sp(12) + "</head>"},
      {11, sp(12) + "<body> "},
      {12, tab(4) + "This is testing var1 of string added here.<br>"},
      {13, sp(16) + R"(<form action="/" method="post">)"},
      {14, sp(20) + "<label>"},
      {15, sp(24) + "Enter your name:"},
      {16, sp(24) + R"(<input autocomplete="off" type="text" name="name">)"},
      {17, sp(20) + "</label>"},
      {18, ""},
      {19, sp(20) + "<label>"},
      {20, sp(24) + "Enter your email:"},
      {21, sp(24) + R"(<input autocomplete="off" type="text" name="email">)"},
      {22, sp(20) + "</label>"},
      {23, tab(5) + R"(<input type="hidden" name="hidden1" value="hidden value">)"},
      {24, sp(20) + R"(<input type="submit" value="Subscribe!">)"},
      {25, sp(16) + "</form><br>"},
      {26, sp(16) + R"(<button id="this_change">Click me to change picture!</button>)"},
      {27, sp(16) + R"(<button id="btn3">Click me to change pic back to initial one!</button>)"},
      {28, sp(16) + "<br>"},
      {31, sp(16) + "<script>" + sp(16)},
      {32, sp(16) + R"(let button2 = document.getElementById("this_change");)"},
      {33, sp(16) + R"(let button3 = document.getElementById("btn3");)"},
      {34, sp(16) + R"(let img2 = document.getElementById("this1");)"},
      {35, sp(16) + R"(button2.addEventListener("click", function(){)"},
      {38, sp(16) + "});"},
      {39, sp(16)},
      {40, sp(16) + R"(button3.addEventListener("click", function(){)"},
      {42, sp(20)},
      {43, sp(16) + "});"},
      {44, tab(5) + sp(16)},
      {45, sp(16) + "</script>"},
      {46, sp(12) + "</body>"},
      {47, sp(8) + "</html>"},
      {48, sp(8)},
  };
  return lines;
}

TEST(FormPage, FixedLinesAreExact) {
  ASSERT_EQ(sample_lines().size(), 49u);
  for (const ExpectedLine& expected : fixed_lines()) {
    EXPECT_EQ(sample_lines()[expected.number], expected.text) << "line " << expected.number;
  }
}

// ---------------------------------------------------------------------------------------------
// Pictures

TEST(FormPagePictures, CommittedPicturesHaveTheirLengths) {
  // The encoded lengths in the tests below follow from these two, so replacing a picture changes
  // them as well.
  EXPECT_EQ(picture_a().size(), 200'116u);
  EXPECT_EQ(picture_b().size(), 217'201u);
  // A JPEG file opens with the bytes FF D8 and closes with FF D9.
  EXPECT_TRUE(picture_a().starts_with("\xFF\xD8") && picture_a().ends_with("\xFF\xD9"));
  EXPECT_TRUE(picture_b().starts_with("\xFF\xD8") && picture_b().ends_with("\xFF\xD9"));
}

TEST(FormPagePictures, InitialImageHoldsPictureAWrapped) {
  ASSERT_EQ(sample_lines().size(), 49u);
  const std::string_view text = between(
      sample_lines()[29], sp(16) + R"(<img id="this1" src="data:image/jpeg;base64,)", R"("><br>)");
  // 266,824 characters of base64 plus 3,511 references of five characters each.
  EXPECT_EQ(text.size(), 284'379u);
  expect_wrapped_picture(text, picture_a());
}

TEST(FormPagePictures, FirstButtonShowsPictureBPlain) {
  ASSERT_EQ(sample_lines().size(), 49u);
  const std::string_view text = between(
      sample_lines()[36], tab(5) + "img2.setAttribute('src', 'data:image/jpeg;base64,", "');");
  // 217,201 bytes make 72,401 groups of four characters, with no line feed references between
  // them.
  EXPECT_EQ(text.size(), 289'604u);
  expect_plain_picture(text, picture_b());
}

TEST(FormPagePictures, CommentedLineHoldsPictureBWrapped) {
  ASSERT_EQ(sample_lines().size(), 49u);
  const std::string_view text = between(
      sample_lines()[37], sp(20) + "//img2.setAttribute('src','data:image/jpeg;base64,", "');");
  EXPECT_EQ(text.size(), 308'659u);
  expect_wrapped_picture(text, picture_b());
}

TEST(FormPagePictures, SecondButtonShowsPictureAPlain) {
  ASSERT_EQ(sample_lines().size(), 49u);
  const std::string_view text = between(
      sample_lines()[41], tab(5) + "img2.setAttribute('src', 'data:image/jpeg;base64,", "');");
  EXPECT_EQ(text.size(), 266'824u);
  expect_plain_picture(text, picture_a());
}

// ---------------------------------------------------------------------------------------------
// Directory text

struct DirectoryCase {
  std::string_view path;
  std::string_view directory;
};

TEST(DirectoryTextOf, KeepsEverythingUpToTheLastSlash) {
  // A path without a slash, empty text included, gives "/", so the result always ends in a slash.
  // A doubled slash is kept, and " (deleted)" goes away with the file name.
  const DirectoryCase cases[] = {
      {"/opt/site/bin/server", "/opt/site/bin/"},
      {"/server", "/"},
      {"server", "/"},
      {"", "/"},
      {"/", "/"},
      {"/opt/site/bin/", "/opt/site/bin/"},
      {"relative/dir/server", "relative/dir/"},
      {"//server", "//"},
      {"/opt/my dir/server (deleted)", "/opt/my dir/"},
      {"/opt/caf\xC3\xA9/server", "/opt/caf\xC3\xA9/"},
  };
  for (const DirectoryCase& c : cases) {
    EXPECT_EQ(directory_text_of(c.path), c.directory) << "path \"" << c.path << "\"";
  }
}

TEST(CurDir1, IsTheDirectoryOfThisExecutable) {
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe");
  const std::string directory = cur_dir1();
  // `parent_path` drops the slash before the file name, so it is added back for the comparison.
  EXPECT_EQ(directory, executable.parent_path().string() + "/");
  EXPECT_TRUE(directory.ends_with("/"));
  // Joined without a separator, which works only because the directory text brings its own slash.
  EXPECT_TRUE(std::filesystem::exists(directory + executable.filename().string()));
}

TEST(CurDir1, GivesTheSameTextOnEveryCall) {
  EXPECT_EQ(cur_dir1(), cur_dir1());
  EXPECT_EQ(show_form().directory, cur_dir1());
}

TEST(ShowForm, BuildsThePageAroundTheDirectory) {
  const FormPage page = show_form();
  const std::string text = page.joined();
  EXPECT_EQ(text.size(), page_fixed_length + page.directory.size());
  // The directory depends on where the test was built, so the text is searched for rather than
  // compared with a constant.
  EXPECT_NE(text.find(sp(16) + page.directory + "<br>\n"), std::string::npos);
}

}  // namespace
}  // namespace kestrel
