// Form decoding: pair splitting, component decoding (with replacement of ill-formed UTF-8) and
// assembly of the Input record with its failure messages.
#include "forms/form_input.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrel {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Expected strings below write U+FFFD and other characters as universal character names.
static_assert("\uFFFD"sv == "\xEF\xBF\xBD"sv, "narrow literals must be UTF-8");

// Names each parameterised case after its row's label.
template <typename Case>
std::string label_of(const testing::TestParamInfo<Case>& info) {
  // The label becomes part of the test's name, so GoogleTest needs it to be unique within one
  // instantiation and made of letters, digits and underscores only; a row type works here if its
  // `label` converts to std::string.
  return info.param.label;
}

// ---------------------------------------------------------------------------------------------
// decode_form_input

struct Refused {
  // Compared as a whole with the decoder's message, so the wording, the field name and the
  // backticks around it are all part of what these tests fix.
  std::string_view message;
};

struct InputCase {
  const char* label;
  // Built from a plain literal, the view ends at the first NUL byte, so a row that needs a NUL in
  // a value writes it as %00.
  std::string_view body;
  // The alternative held here picks the branch of the test: an Input must be matched field by
  // field, a Refused by its message.
  std::variant<Input, Refused> expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the label in failure
// reports; without it, a struct that has no stream output would be shown as raw bytes.
void PrintTo(const InputCase& row, std::ostream* os) {
  *os << row.label;
}

class DecodeFormInput : public testing::TestWithParam<InputCase> {};

TEST_P(DecodeFormInput, GivesTheExpectedRecordOrMessage) {
  const InputCase& row = GetParam();
  const FormDecodeResult result = decode_form_input(row.body);
  // get_if gives null when the other alternative is held, so a null here means that the row
  // expects a refusal.
  if (const auto* want = std::get_if<Input>(&row.expected)) {
    const auto* got = std::get_if<Input>(&result);
    // The std::get in the message runs only if the assertion fails, which is when the result holds
    // no Input; evaluated on a success it would throw. The fatal form also returns before the null
    // pointer is used below.
    ASSERT_NE(got, nullptr) << "refused: " << std::get<FormDecodeError>(result).message;
    EXPECT_EQ(got->name, want->name);
    EXPECT_EQ(got->email, want->email);
    EXPECT_EQ(got->hidden1, want->hidden1);
  } else {
    const auto* got = std::get_if<FormDecodeError>(&result);
    ASSERT_NE(got, nullptr) << "accepted a record";
    EXPECT_EQ(got->message, std::get<Refused>(row.expected).message);
  }
}

// These rows fix which failure is reported when several apply. In "email=1&name=2&email=3&name=4"
// both keys repeat, but email's second occurrence is the third pair and name's the fourth, so
// email is named. In "name=a&name=b" the duplicate is reported although two other fields are
// missing. Malformed escapes stay as text: "%41%4a%zz%4" gives "AJ%zz%4".
const InputCase documented_bodies[] = {
    {"empty_body", "", Refused{"missing field `name`"}},
    {"plus_and_escapes", "name=Ann&email=ann%2Bx&hidden1=hidden+value",
     Input{"Ann", "ann+x", "hidden value"}},
    {"keys_without_equals", "name&email&hidden1", Input{"", "", ""}},
    {"empty_values", "name=&email=&hidden1=", Input{"", "", ""}},
    {"empty_sequences_skipped", "&&name=a&&email=b&hidden1=c&", Input{"a", "b", "c"}},
    {"empty_keys_dropped", "=&=x&name=a&email=b&hidden1=c", Input{"a", "b", "c"}},
    {"missing_hidden1", "name=a&email=b", Refused{"missing field `hidden1`"}},
    {"only_hidden1", "hidden1=c", Refused{"missing field `name`"}},
    {"duplicate_before_missing", "name=a&name=b", Refused{"duplicate field `name`"}},
    {"first_second_occurrence_wins", "email=1&name=2&email=3&name=4",
     Refused{"duplicate field `email`"}},
    {"duplicate_after_complete_record", "name=a&email=b&hidden1=c&name=d",
     Refused{"duplicate field `name`"}},
    {"key_case_counts", "Name=a&email=b&hidden1=c", Refused{"missing field `name`"}},
    {"unknown_keys_dropped", "name=a&email=b&hidden1=c&x=1&x=2", Input{"a", "b", "c"}},
    {"keys_decoded_before_lookup", "na%6De=a&email=b&hidden1=c", Input{"a", "b", "c"}},
    {"plus_in_key", "name+=a&email=b&hidden1=c", Refused{"missing field `name`"}},
    {"further_equals_in_value", "name=a=b&email=b&hidden1=c", Input{"a=b", "b", "c"}},
    {"semicolon_is_data", "name=a;email=b&email=c&hidden1=d", Input{"a;email=b", "c", "d"}},
    {"escaped_separators_are_data", "name=a%26email%3Db&email=c&hidden1=d",
     Input{"a&email=b", "c", "d"}},
    {"malformed_escapes_literal", "name=%41%4a%zz%4&email=%&hidden1=%%41",
     Input{"AJ%zz%4", "%", "%A"}},
    {"escapes_single_pass", "name=%2541&email=1+1%2B1&hidden1=x", Input{"%41", "1 1+1", "x"}},
    {"utf8_replacement", "name=%C3%A9&email=%C3%28&hidden1=%F0%9F%98",
     Input{"\u00E9", "\uFFFD(", "\uFFFD"}},
    {"nul_value", "name=%00&email=b&hidden1=c", Input{"\0"s, "b", "c"}},
    {"byte_order_mark_kept", "\xEF\xBB\xBFname=a&email=b&hidden1=c",
     Refused{"missing field `name`"}},
    {"trailing_crlf_kept", "name=a&email=b&hidden1=c\r\n", Input{"a", "b", "c\r\n"}},
};

// The bodies a submission handler turns into a record or a 422 refusal.
const InputCase submitted_bodies[] = {
    {"browser_submission", "name=Ann&email=x&hidden1=hidden+value",
     Input{"Ann", "x", "hidden value"}},
    {"duplicate_name_among_all_fields", "name=a&name=b&email=c&hidden1=d",
     Refused{"duplicate field `name`"}},
    {"escaped_line_feed", "name=line1%0Aline2&email=x&hidden1=h", Input{"line1\nline2", "x", "h"}},
    {"empty_name", "name=&email=x&hidden1=h", Input{"", "x", "h"}},
};

// Missing fields are reported in the order name, email, hidden1, wherever the others stand in the
// body, while duplicates are reported in body order: with "hidden1=4&name=5" at the end, hidden1
// repeats first. A bare "name" counts as an occurrence. Keys are matched after decoding, so
// "hidden%31" is a second hidden1, while the same key with %00 after it decodes to eight bytes and
// matches no field.
const InputCase assembly_rules[] = {
    {"fields_in_any_order", "hidden1=c&email=b&name=a", Input{"a", "b", "c"}},
    {"missing_name_first", "email=b&hidden1=c", Refused{"missing field `name`"}},
    {"missing_email", "name=a&hidden1=c", Refused{"missing field `email`"}},
    {"missing_in_field_order", "hidden1=c&name=a", Refused{"missing field `email`"}},
    {"duplicate_hidden1", "name=1&email=2&hidden1=3&hidden1=4&name=5",
     Refused{"duplicate field `hidden1`"}},
    {"key_only_second_occurrence", "name=a&email=b&hidden1=c&=z&&=&name",
     Refused{"duplicate field `name`"}},
    {"escaped_key_duplicate", "name=a&email=b&hidden1=c&hidden%31=d",
     Refused{"duplicate field `hidden1`"}},
    // The longest raw key that can still be a field name: every byte of "hidden1" escaped.
    {"every_key_byte_escaped", "name=a&email=b&%68%69%64%64%65%6E%31=c", Input{"a", "b", "c"}},
    {"longer_escaped_key_is_no_field", "name=a&email=b&%68%69%64%64%65%6E%31%00=c",
     Refused{"missing field `hidden1`"}},
    {"duplicate_ends_the_pass", "email=a&email=b&name=%FF", Refused{"duplicate field `email`"}},
    {"ill_formed_key_matches_nothing", "name%FF=a&email=b&hidden1=c",
     Refused{"missing field `name`"}},
    {"ill_formed_values_accepted", "name=%FF&email=%C0%80&hidden1=%ED%A0%80",
     Input{"\uFFFD", "\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD"}},
    {"literal_non_ascii_values", "name=J\xC3\xBCrgen&email=\xE2\x82\xAC&hidden1=\xF0\x9F\x98\x80",
     Input{"J\u00FCrgen", "\u20AC", "\U0001F600"}},
    {"spaces_kept", " name=a&email=b&hidden1=c", Refused{"missing field `name`"}},
};

// The three tables run through the same test body under separate prefixes, so a label has to be
// unique only within its own table.
INSTANTIATE_TEST_SUITE_P(DocumentedBodies, DecodeFormInput, testing::ValuesIn(documented_bodies),
                         label_of<InputCase>);
INSTANTIATE_TEST_SUITE_P(SubmittedBodies, DecodeFormInput, testing::ValuesIn(submitted_bodies),
                         label_of<InputCase>);
INSTANTIATE_TEST_SUITE_P(AssemblyRules, DecodeFormInput, testing::ValuesIn(assembly_rules),
                         label_of<InputCase>);

TEST(DecodeFormInputLimits, BodyOfTheFullSubmissionLimitDecodesWhole) {
  // 2 MiB, that is 2 * 1024 * 1024 bytes, counted over the raw body with its keys, separators and
  // escapes.
  constexpr std::size_t body_limit = 2'097'152;
  const std::string head = "name=Ann&hidden1=h+v&email=";
  // The 3 is the length of "%41". The head takes 27 bytes, so 2,097,122 'x' bytes fill the gap and
  // the escape occupies the last three bytes of the body.
  std::string body = head + std::string(body_limit - head.size() - 3, 'x') + "%41";
  // Guards the arithmetic above: if the head is edited without the filler following it, the test
  // stops here instead of checking a body of another size.
  ASSERT_EQ(body.size(), body_limit);

  const FormDecodeResult result = decode_form_input(body);
  const auto* input = std::get_if<Input>(&result);
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(input->name, "Ann");
  EXPECT_EQ(input->hidden1, "h v");
  // The three bytes of the escape decode to one, so the value is two bytes shorter than its raw
  // form: 2,097,152 - 27 - 2 = 2,097,123.
  EXPECT_EQ(input->email.size(), body_limit - head.size() - 2);
  // Shows that the escape touching the end of the body was decoded, and that nothing was cut off
  // there.
  EXPECT_EQ(input->email.back(), 'A');
}

// ---------------------------------------------------------------------------------------------
// decode_form_component: '+' and percent escapes

struct ComponentCase {
  const char* label;
  std::string_view raw;
  // Compared by length as well as content, so an expected value that contains a NUL must be
  // written with the sv suffix: "\0"sv is one byte long, whereas a plain "\0" would become an
  // empty view.
  std::string_view decoded;
};

void PrintTo(const ComponentCase& row, std::ostream* os) {
  *os << row.label;
}

// Kept apart from DecodeUtf8, which shares the row type, because '+' and '%' act as syntax in
// these rows. Escaping the raw text, as that suite does, would change its meaning: "+" decodes to
// a space but "%2B" to a plus.
class DecodeFormComponent : public testing::TestWithParam<ComponentCase> {};

TEST_P(DecodeFormComponent, DecodesPlusAndEscapes) {
  EXPECT_EQ(decode_form_component(GetParam().raw), GetParam().decoded);
}

// A '%' without two hex digits after it stands for itself, and decoding resumes at the very next
// byte: in "%+41" the '+' still becomes a space, and in "%%41" the second '%' starts an escape.
// Decoded output is not scanned again, so "%25%32%35" stops at "%25". UTF-8 is judged on the bytes
// after unescaping: "\xC3%A9" joins into one character, while "%C3+" leaves a lone lead byte
// followed by a space.
const ComponentCase component_escapes[] = {
    {"empty", "", ""},
    {"plain", "plain text", "plain text"},
    {"separators_are_data", "a=b&c;d", "a=b&c;d"},
    {"white_space_kept", " \t\r\n ", " \t\r\n "},
    {"plus", "+", " "},
    {"pluses", "a+b++c", "a b  c"},
    {"escaped_space", "%20", " "},
    {"escaped_plus_upper", "%2B", "+"},
    {"escaped_plus_lower", "%2b", "+"},
    {"hex_case_mixed", "%4a%4A%6D", "JJm"},
    {"no_second_pass", "%2541", "%41"},
    {"no_second_pass_chain", "%25%32%35", "%25"},
    {"lone_percent", "%", "%"},
    {"percent_one_digit_at_end", "%4", "%4"},
    {"percent_non_hex", "%zz", "%zz"},
    {"percent_second_digit_non_hex", "%4g", "%4g"},
    {"percent_before_escape", "%%41", "%A"},
    {"percent_at_end", "100%", "100%"},
    {"two_percents", "%%", "%%"},
    {"plus_after_percent", "%+41", "% 41"},
    {"plus_as_second_digit", "%2+", "%2 "},
    {"escaped_nul", "%00", "\0"sv},
    {"escaped_two_byte", "%C3%A9", "\u00E9"},
    {"escaped_lower_hex", "%c3%a9", "\u00E9"},
    {"escaped_three_byte", "%E2%82%AC", "\u20AC"},
    {"escaped_four_byte", "%F0%9F%98%80", "\U0001F600"},
    {"literal_lead_escaped_tail", "\xC3%A9", "\u00E9"},
    {"escaped_lead_literal_tail", "%E2\x82\xAC", "\u20AC"},
    {"plus_breaks_sequence", "%C3+", "\uFFFD "},
    {"literal_percent_breaks_sequence", "%C3%", "\uFFFD%"},
    {"escaped_plus_breaks_sequence", "%E2%82%2B", "\uFFFD+"},
    {"escaped_replacement_character", "%EF%BF%BD", "\uFFFD"},
};

INSTANTIATE_TEST_SUITE_P(Escapes, DecodeFormComponent, testing::ValuesIn(component_escapes),
                         label_of<ComponentCase>);

TEST(DecodeFormComponentLength, LongComponentsPassThroughWhole) {
  // One mebibyte of ASCII with no '+', '%' or multi-byte character, so the output must equal the
  // input.
  const std::string plain(1 << 20, 'x');
  EXPECT_EQ(decode_form_component(plain), plain);

  // Puts a two-byte character and a '+' in the middle, 5000 bytes from either end, so text must be
  // carried over correctly both before and after the place where decoding changes something.
  const std::string text = std::string(5000, 'a') + "\xC3\xA9+" + std::string(5000, 'b');
  EXPECT_EQ(decode_form_component(text),
            std::string(5000, 'a') + "\u00E9 " + std::string(5000, 'b'));
}

// ---------------------------------------------------------------------------------------------
// decode_form_component: UTF-8 decoding. Every maximal ill-formed subsequence becomes one U+FFFD,
// and the byte that ends a truncated sequence is read again on its own.

// The bytes written as escapes: all of them, or every second one.
std::string escaped(std::string_view bytes, std::size_t every) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Plain char may be signed; without this cast a byte from 0x80 up would turn negative when
    // promoted, and the shift below would index before the start of the table.
    const auto byte = static_cast<unsigned char>(bytes[i]);
    // `every` must not be 0, as it is the divisor. Counting starts at index 0, so the first byte
    // is escaped for any other value: with 2, the bytes E2 82 AC become "%E2", a literal 82 and
    // "%AC".
    if (i % every == 0) {
      out += '%';
      // High half first, then low: 0xAC gives index 10, 'A', and then index 12, 'C'.
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

class DecodeUtf8 : public testing::TestWithParam<ComponentCase> {};

// One row is decoded in three spellings that must agree, so how a byte was written may not
// influence how sequences are grouped or replaced. This holds only for rows free of '+' and '%',
// whose literal form would mean something else.
TEST_P(DecodeUtf8, SameOutcomeWhetherBytesAreLiteralOrEscaped) {
  const ComponentCase& row = GetParam();
  EXPECT_EQ(decode_form_component(row.raw), row.decoded) << "literal bytes";
  EXPECT_EQ(decode_form_component(escaped(row.raw, 1)), row.decoded) << "all escaped";
  // Mixes both spellings inside one sequence, which catches a decoder that treats runs of literal
  // bytes and runs of escapes as separate pieces of text.
  EXPECT_EQ(decode_form_component(escaped(row.raw, 2)), row.decoded) << "every second escaped";
}

// Raw bytes here hold no '+' or '%', so their literal form needs no decoding of its own.
const ComponentCase well_formed_utf8[] = {
    {"ascii_with_controls", "a\0\x7F"sv, "a\0\x7F"sv},
    {"two_byte_bounds", "\xC2\x80\xDF\xBF", "\u0080\u07FF"},
    {"three_byte_bounds", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF",
     "\u0800\uD7FF\uE000\uFFFF"},
    {"four_byte_bounds", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\U00010000\U0010FFFF"},
    {"byte_order_mark", "\xEF\xBB\xBF", "\uFEFF"},
    {"replacement_character", "\xEF\xBF\xBD", "\uFFFD"},
};

// The number of U+FFFD depends on how far a sequence was still valid. E2 82 is a good beginning,
// so cut short it gives one; E0 cannot be followed by 80, so E0 80 80 gives three. When adding
// rows, note that a \x escape swallows all hex digits after it: text following one must begin with
// a character such as 'z' or '(', or be written as an escape too, as \x62 is for 'b'.
const ComponentCase ill_formed_utf8[] = {
    {"lone_continuation", "\x80", "\uFFFD"},
    {"continuations", "\x80\xBF", "\uFFFD\uFFFD"},
    {"overlong_nul_c0", "\xC0\x80", "\uFFFD\uFFFD"},
    {"overlong_c1", "\xC1\xBF", "\uFFFD\uFFFD"},
    {"overlong_three_byte_nul", "\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},
    {"overlong_three_byte_max", "\xE0\x9F\xBF", "\uFFFD\uFFFD\uFFFD"},
    {"overlong_four_byte_nul", "\xF0\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"overlong_four_byte_max", "\xF0\x8F\xBF\xBF", "\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"surrogate_high", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
    {"surrogate_low", "\xED\xBF\xBF", "\uFFFD\uFFFD\uFFFD"},
    {"surrogate_pair", "\xED\xA0\x80\xED\xB0\x80", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"above_max_code_point", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"lead_f5", "\xF5\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"five_byte_form", "\xF8\x88\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"six_byte_form", "\xFC\x84\x80\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"lead_fe_ff", "\xFE\xFF", "\uFFFD\uFFFD"},
    {"truncated_two_byte_at_end", "\xC3", "\uFFFD"},
    {"truncated_two_byte_then_ascii", "\xC3z", "\uFFFDz"},
    {"truncated_three_byte_lead_only", "\xE2", "\uFFFD"},
    {"truncated_three_byte_at_end", "\xE2\x82", "\uFFFD"},
    {"truncated_three_byte_then_ascii", "\xE2\x82(", "\uFFFD("},
    {"truncated_four_byte_two_bytes", "\xF0\x9F", "\uFFFD"},
    {"truncated_four_byte_at_end", "\xF0\x9F\x98", "\uFFFD"},
    {"truncated_four_byte_then_ascii", "\xF0\x9F\x98x", "\uFFFDx"},
    {"truncated_above_max_at_end", "\xF4\x80\x80", "\uFFFD"},
    {"truncated_then_whole_sequence", "\xE2\x82\xE2\x82\xAC", "\uFFFD\u20AC"},
    {"truncated_then_invalid_lead", "\xF0\x9F\xC0", "\uFFFD\uFFFD"},
    {"truncated_then_lone_continuation_run", "\xE0\xA0\xC0\x80", "\uFFFD\uFFFD\uFFFD"},
    {"mixed_valid_and_invalid", "a\x80z\xE2\x82\xACy\xFF", "a\uFFFDz\u20ACy\uFFFD"},
    {"maximal_subparts_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
};

INSTANTIATE_TEST_SUITE_P(WellFormed, DecodeUtf8, testing::ValuesIn(well_formed_utf8),
                         label_of<ComponentCase>);
INSTANTIATE_TEST_SUITE_P(IllFormed, DecodeUtf8, testing::ValuesIn(ill_formed_utf8),
                         label_of<ComponentCase>);

// ---------------------------------------------------------------------------------------------
// parse_form_pairs

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct PairsCase {
  const char* label;
  std::string_view input;
  // A list and not a map, because order and repeated keys are part of the result.
  Pairs pairs;
};

void PrintTo(const PairsCase& row, std::ostream* os) {
  *os << row.label;
}

class ParseFormPairs : public testing::TestWithParam<PairsCase> {};

// Pairs are pulled one at a time until next() gives an empty optional. A pair of two empty strings
// is still a pair and does not end the loop.
TEST_P(ParseFormPairs, GivesDecodedPairsInInputOrder) {
  FormPairs parser = parse_form_pairs(GetParam().input);
  Pairs got;
  while (auto pair = parser.next()) got.push_back(std::move(*pair));
  EXPECT_EQ(got, GetParam().pairs);
  // The loop has already received one empty result; asking again must give another, not start over
  // or read past the end.
  EXPECT_FALSE(parser.next().has_value()) << "the input stays used up";
}

// Splitting comes before decoding, so "%26=%3D" is one pair, "&" and "=". Only the first '='
// separates: "==" has an empty key and the value "=". Sequences of no bytes are skipped, so "&&&"
// gives nothing, but "=" gives a pair of empty strings. Empty keys are thus delivered at this
// level, and decode_form_input is what ignores them.
const PairsCase pair_splitting[] = {
    {"empty", "", {}},
    {"only_ampersands", "&&&", {}},
    {"key_without_equals", "a", {{"a", ""}}},
    {"lone_equals", "=", {{"", ""}}},
    {"further_equals_belong_to_value", "==", {{"", "="}}},
    {"empty_key", "=x", {{"", "x"}}},
    {"value_with_equals", "a=b=c", {{"a", "b=c"}}},
    {"input_order_with_repeats", "a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
    {"empty_sequences_skipped", "&a=1&&b&", {{"a", "1"}, {"b", ""}}},
    {"semicolon_is_data", "a=1;b=2", {{"a", "1;b=2"}}},
    {"escaped_separators", "%26=%3D&x", {{"&", "="}, {"x", ""}}},
    {"plus_in_key_and_value", "a+b=c+d", {{"a b", "c d"}}},
    {"white_space_kept", " a = b \r\n& c", {{" a ", " b \r\n"}, {" c", ""}}},
    {"byte_order_mark_kept", "\xEF\xBB\xBFk=1", {{"\uFEFFk", "1"}}},
    {"ill_formed_key_and_value", "%FF=%C0", {{"\uFFFD", "\uFFFD"}}},
};

INSTANTIATE_TEST_SUITE_P(Splitting, ParseFormPairs, testing::ValuesIn(pair_splitting),
                         label_of<PairsCase>);

}  // namespace
}  // namespace kestrel
