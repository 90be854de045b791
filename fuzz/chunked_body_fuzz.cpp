// Decodes arbitrary bytes as a chunked body, whole and in pieces of varying sizes, and checks
// that the pieces give exactly what the whole input gives. Each prefix of the input (the bytes
// a client may have sent so far) is also read by the tests' independent account of chunked
// framing, which must reach the same verdict: the end, a malformed body, or more to come.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/chunked_decoder.hpp"
#include "request_reading.hpp"

namespace {

using kestrel::ChunkedDecoder;

void require(bool condition) {
  if (!condition) std::abort();
}

struct Outcome {
  ChunkedDecoder::Status status = ChunkedDecoder::Status::need_more;
  std::string data;
  std::size_t consumed = 0;  // of the whole input, up to the end or the failure
};

// Feeds `input` as a connection would: `piece_size(i)` more bytes arrive at the i-th read and
// whatever the decoder left unconsumed is offered again.
template <typename PieceSize>
Outcome decode(std::string_view input, PieceSize piece_size) {
  ChunkedDecoder decoder;
  Outcome out;
  std::size_t received = 0;
  for (std::size_t read = 0; received < input.size() || read == 0; ++read) {
    received = std::min(input.size(), received + piece_size(read));
    while (true) {
      const std::string_view offered = input.substr(out.consumed, received - out.consumed);
      const ChunkedDecoder::Step step = decoder.decode(offered);
      require(step.consumed <= offered.size());
      out.consumed += step.consumed;
      if (step.status == ChunkedDecoder::Status::data) {
        require(!step.data.empty() && step.data.size() <= step.consumed);
        require(step.data.data() >= offered.data() &&
                step.data.data() + step.data.size() <= offered.data() + step.consumed);
        out.data += step.data;
        continue;
      }
      if (step.status == ChunkedDecoder::Status::need_more) {
        require(step.consumed == offered.size());
        break;
      }
      out.status = step.status;
      require(decoder.finished() == (step.status == ChunkedDecoder::Status::done));
      // Nothing more is taken once the decoder has stopped.
      const ChunkedDecoder::Step after = decoder.decode(input.substr(out.consumed));
      require(after.status == step.status && after.consumed == 0);
      return out;
    }
  }
  return out;
}

// The decoder and the independent account agree on `sent`, the bytes that have arrived so far.
void require_same_verdict(std::string_view sent) {
  const Outcome decoded = decode(sent, [&](std::size_t) { return sent.size(); });
  const kestrel::expected::ChunkedReading read = kestrel::expected::read_chunked(sent, 0);
  using End = kestrel::expected::ChunkedReading::End;
  switch (decoded.status) {
    case ChunkedDecoder::Status::error:
      // Malformed, or a point where a strict reader may refuse what it cannot skip.
      require(read.end == End::malformed ||
              std::find(read.may_refuse_at.begin(), read.may_refuse_at.end(),
                        decoded.data.size()) != read.may_refuse_at.end());
      return;
    case ChunkedDecoder::Status::done:
      require(read.end == End::done && read.end_offset == decoded.consumed);
      break;
    default:
      require(read.end == End::unfinished);
      break;
  }
  require(read.content == decoded.data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first four bytes choose the read sizes; the rest is the body.
  const std::size_t control_size = size < 4 ? size : 4;
  const std::uint8_t* control = data;
  const std::string_view body(reinterpret_cast<const char*>(data) + control_size,
                              size - control_size);

  const Outcome whole = decode(body, [&](std::size_t) { return body.size(); });
  const Outcome bytes = decode(body, [](std::size_t) { return std::size_t{1}; });
  const Outcome pieces = decode(body, [&](std::size_t read) {
    return control_size == 0 ? std::size_t{1} : std::size_t{1} + control[read % control_size] % 64;
  });

  for (const Outcome* other : {&bytes, &pieces}) {
    require(other->status == whole.status);
    require(other->data == whole.data);
    if (whole.status != ChunkedDecoder::Status::need_more) {
      require(other->consumed == whole.consumed);
    }
  }

  // Every prefix of a short input; of a longer one, a few chosen by the control bytes.
  constexpr std::size_t every_prefix_up_to = 512;
  if (body.size() <= every_prefix_up_to) {
    for (std::size_t n = 0; n <= body.size(); ++n) require_same_verdict(body.substr(0, n));
  } else {
    for (std::size_t i = 0; i < control_size; ++i) {
      const std::size_t cut = body.size() * control[i] / 256;
      for (std::size_t n = cut; n < cut + 4; ++n) require_same_verdict(body.substr(0, n));
    }
    require_same_verdict(body);
  }
  return 0;
}
