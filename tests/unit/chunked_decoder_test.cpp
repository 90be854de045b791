/*
 * Tests the decoder for chunked HTTP bodies against a table of inputs and with a few separate
 * cases. Each table entry is decoded whole, one byte at a time and split at every position, and
 * must give the same result each way, so the outcome may not depend on how the network cuts the
 * stream. decode_with_cuts plays the connection and also checks each step the decoder returns. The
 * separate tests pin down the byte counts per call, the state after the end or an error, and a
 * long chunk.
 */
#include "http/chunked_decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "printable_bytes.hpp"

namespace kestrel {
namespace {

using namespace std::string_literals;
using Status = ChunkedDecoder::Status;

const char* name_of(Status s) {
  switch (s) {
    case Status::need_more:
      return "need_more";
    case Status::data:
      return "data";
    case Status::done:
      return "done";
    case Status::error:
      return "error";
  }
  return "?";
}

// The defaulted comparison covers all three fields. consumed is meaningful only for a finished
// body and stays 0 otherwise.
struct Decoded {
  Status status = Status::need_more;  // need_more, done or error: how the input left it
  std::string data;
  std::size_t consumed = 0;

  bool operator==(const Decoded&) const = default;
};

// GoogleTest prints failed comparisons through this operator, which it finds because it shares the
// namespace of the type.
std::ostream& operator<<(std::ostream& os, const Decoded& d) {
  return os << name_of(d.status) << " after " << d.consumed << " bytes, data \"" << d.data << '"';
}

// Feeds `input` as a connection would: the bytes received so far grow to each cut in turn and
// then to the whole input; whatever the decoder leaves unconsumed is offered again.
Decoded decode_with_cuts(std::string_view input, const std::vector<std::size_t>& cuts) {
  ChunkedDecoder decoder;
  Decoded out;
  std::size_t pos = 0;
  std::size_t next_cut = 0;
  // received counts the input bytes that have arrived and pos those the decoder has taken; the
  // range between them is offered on each call.
  std::size_t received = cuts.empty() ? input.size() : cuts[0];
  while (true) {
    const std::string_view offered = input.substr(pos, received - pos);
    const ChunkedDecoder::Step step = decoder.decode(offered);
    EXPECT_LE(step.consumed, offered.size());
    pos += step.consumed;
    if (step.status == Status::data) {
      // The data must be a non-empty view into the bytes just offered and lie within the part
      // reported as consumed.
      EXPECT_FALSE(step.data.empty());
      EXPECT_GE(step.data.data(), offered.data());
      EXPECT_LE(step.data.data() + step.data.size(), offered.data() + step.consumed);
      out.data += step.data;
      // Bytes already received may hold more, so the decoder is called again before any are added.
      continue;
    }
    if (step.status != Status::need_more) {
      out.status = step.status;
      break;
    }
    // Asking for more is allowed only after taking everything offered.
    EXPECT_EQ(step.consumed, offered.size());
    if (received == input.size()) break;
    ++next_cut;
    // max keeps received from moving backwards if a cut is smaller than the one before. After the
    // last cut the whole input is offered.
    received = next_cut < cuts.size() ? std::max(received, cuts[next_cut]) : input.size();
  }
  out.consumed = out.status == Status::done ? pos : 0;
  EXPECT_EQ(decoder.finished(), out.status == Status::done);
  return out;
}

struct ChunkedCase {
  std::string input;
  Decoded expected;
};

std::ostream& operator<<(std::ostream& os, const ChunkedCase& c) {
  os << '"' << testing::printable_bytes(c.input);
  return os << "\" -> " << c.expected;
}

// A body that ends; `after` is input that follows it and is left unconsumed.
ChunkedCase ends(std::string input, std::string data, std::string_view after = "") {
  // Measured before `after` is appended, so the expected count stops at the end of the body.
  const std::size_t consumed = input.size();
  return {std::move(input) + std::string(after), {Status::done, std::move(data), consumed}};
}
// `data` is what the decoder hands out before it meets the error, as with "hel" when a chunk of
// size 3 is followed by "lo".
ChunkedCase fails(std::string input, std::string data = "") {
  return {std::move(input), {Status::error, std::move(data), 0}};
}
ChunkedCase waits(std::string input, std::string data = "") {
  return {std::move(input), {Status::need_more, std::move(data), 0}};
}

std::vector<ChunkedCase> chunked_cases() {
  // Sizes are judged by value, not by digit count: sixteen f digits still fit in 64 bits and 32
  // digits with leading zeros are accepted, while a 1 followed by sixteen zeros overflows. The
  // inputs with "\0" need the s suffix, since a plain literal would end at the null byte.
  return {
      ends("0\r\n\r\n", ""),
      ends("5\r\nhello\r\n0\r\n\r\n", "hello"),
      ends("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"),
      ends("a\r\n0123456789\r\nA\r\nabcdefghij\r\n0\r\n\r\n", "0123456789abcdefghij"),
      ends("0005\r\nhello\r\n000\r\n\r\n", "hello"),
      ends("4\r\n\r\n\0\n\r\n0\r\n\r\n"s, "\r\n\0\n"s),
      ends("0\r\n\r\n", "", "GET / HTTP/1.1\r\n\r\n"),

      // Extensions are skipped: tokens, quoted strings, whitespace before ';'.
      ends("5;name=value\r\nhello\r\n0;last\r\n\r\n", "hello"),
      ends("5;a=\"x;y\\\"z\"\r\nhello\r\n0\r\n\r\n", "hello"),
      ends("5 ;a\r\nhello\r\n0\t;b\r\n\r\n", "hello"),
      ends("5;a;b=1;c=\"\t\"\r\nhello\r\n0\r\n\r\n", "hello"),

      // Trailer fields are skipped.
      ends("0\r\nExpires: never\r\nX-Sum: \t1\r\n\r\n", ""),
      ends("1\r\nx\r\n0\r\nA: 1\r\n\r\n", "x", "\r\n"),

      // Chunk sizes.
      fails("\r\n"),
      fails(";a\r\n"),
      fails("g\r\n"),
      fails(" 5\r\nhello\r\n0\r\n\r\n"),
      fails("-1\r\n"),
      fails("+1\r\n"),
      fails("0x5\r\nhello\r\n0\r\n\r\n"),
      fails("5 \r\nhello\r\n0\r\n\r\n"),
      fails("5 6\r\n"),
      fails("5\nhello\r\n0\r\n\r\n"),
      fails("5\rhello"),
      fails("10000000000000000\r\n"),
      fails("fffffffffffffffff\r\n"),
      waits("ffffffffffffffff\r\n"),
      waits("00000000000000000000000000000001\r\n"),

      // Extensions.
      fails("5;a\x01z\r\nhello\r\n0\r\n\r\n"),
      fails("5;a\x7F\r\nhello\r\n0\r\n\r\n"),
      fails("5;a\nhello\r\n0\r\n\r\n"),
      fails("5;a=\"x\ny\"\r\nhello\r\n0\r\n\r\n"),
      fails("5;a=\"x\r\"\r\nhello\r\n0\r\n\r\n"),
      fails("5;a=\"x\\\n\"\r\nhello\r\n0\r\n\r\n"),

      // The CRLF after chunk data.
      fails("5\r\nhelloX\r\n0\r\n\r\n", "hello"),
      fails("5\r\nhello\n0\r\n\r\n", "hello"),
      fails("5\r\nhello\rX", "hello"),
      fails("3\r\nhello\r\n0\r\n\r\n", "hel"),

      // The trailer section and the final empty line.
      fails("0\r\n\n"),
      fails("0\r\n\rX"),
      fails("0\r\nX: 1\n\r\n"),
      fails("0\r\nX: 1\rX"),
      fails("0\r\nX: \x01\r\n\r\n"),
      fails("0\r\n\x01\r\n\r\n"),

      // Waiting for more.
      waits(""),
      waits("5"),
      waits("5\r"),
      waits("5\r\nhel", "hel"),
      waits("5\r\nhello", "hello"),
      waits("5\r\nhello\r\n", "hello"),
      waits("5;ext=\"quoted"),
      waits("0\r\n"),
      waits("0\r\nX: 1\r\n"),
      waits("0\r\n\r"),
  };
}

class ChunkedDecoding : public ::testing::TestWithParam<ChunkedCase> {};

TEST_P(ChunkedDecoding, Whole) {
  EXPECT_EQ(decode_with_cuts(GetParam().input, {}), GetParam().expected);
}

TEST_P(ChunkedDecoding, ByteAtATime) {
  const std::string& input = GetParam().input;
  std::vector<std::size_t> cuts;
  // The first cut is 0, so the decoder is also offered an empty view before any byte has arrived.
  for (std::size_t k = 0; k < input.size(); ++k) cuts.push_back(k);
  EXPECT_EQ(decode_with_cuts(input, cuts), GetParam().expected);
}

TEST_P(ChunkedDecoding, EveryTwoPieceSplit) {
  const std::string& input = GetParam().input;
  // Both ends are included: 0 starts with an empty view, and the full size offers everything at
  // once.
  for (std::size_t k = 0; k <= input.size(); ++k) {
    SCOPED_TRACE("split at " + std::to_string(k));
    EXPECT_EQ(decode_with_cuts(input, {k}), GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ChunkedDecoding, ::testing::ValuesIn(chunked_cases()));

TEST(ChunkedDecoder, ReturnsOnePieceOfDataPerCall) {
  const std::string input = "1\r\na\r\n2;x\r\nbc\r\n0\r\n\r\nNEXT";
  ChunkedDecoder decoder;
  std::string_view rest = input;

  ChunkedDecoder::Step step = decoder.decode(rest);
  EXPECT_EQ(step.status, Status::data);
  EXPECT_EQ(step.data, "a");
  // "1\r\n" and "a" make 4 bytes; the CRLF after the data is left for the next call.
  EXPECT_EQ(step.consumed, 4u);
  rest.remove_prefix(step.consumed);

  step = decoder.decode(rest);
  EXPECT_EQ(step.status, Status::data);
  EXPECT_EQ(step.data, "bc");
  // The leftover CRLF (2), "2;x\r\n" (5) and "bc" (2) make 9.
  EXPECT_EQ(step.consumed, 9u);
  rest.remove_prefix(step.consumed);

  step = decoder.decode(rest);
  EXPECT_EQ(step.status, Status::done);
  // The CRLF after "bc" (2), "0\r\n" (3) and the final empty line (2) make 7, so "NEXT" is
  // untouched.
  EXPECT_EQ(step.consumed, 7u);
  rest.remove_prefix(step.consumed);
  EXPECT_EQ(rest, "NEXT");
  EXPECT_TRUE(decoder.finished());

  // Once done, nothing more is taken.
  step = decoder.decode(rest);
  EXPECT_EQ(step.status, Status::done);
  EXPECT_EQ(step.consumed, 0u);
}

TEST(ChunkedDecoder, StaysFailed) {
  ChunkedDecoder decoder;
  EXPECT_EQ(decoder.decode("x").status, Status::error);
  // This input is a complete body on its own, so the error can only come from the earlier failure.
  const ChunkedDecoder::Step again = decoder.decode("0\r\n\r\n");
  EXPECT_EQ(again.status, Status::error);
  EXPECT_EQ(again.consumed, 0u);
  EXPECT_FALSE(decoder.finished());
}

TEST(ChunkedDecoder, LongChunkArrivesInPieces) {
  const std::string payload(100'000, 'p');
  // 186a0 is hexadecimal for 100000, the length of the payload.
  const std::string input = "186a0\r\n" + payload + "\r\n0\r\n\r\n";
  for (std::size_t piece : {1u, 7u, 4096u, 65536u}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    std::vector<std::size_t> cuts;
    // Cuts fall at each multiple of the piece size below the input's 100014 bytes; pieces of 65536
    // give a single cut.
    for (std::size_t k = piece; k < input.size(); k += piece) cuts.push_back(k);
    const Decoded decoded = decode_with_cuts(input, cuts);
    EXPECT_EQ(decoded.status, Status::done);
    EXPECT_EQ(decoded.consumed, input.size());
    // A plain truth check keeps a failure from printing two strings of 100000 characters.
    EXPECT_TRUE(decoded.data == payload);
  }
}

}  // namespace
}  // namespace kestrel
