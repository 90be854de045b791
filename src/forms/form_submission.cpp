/*
 * Reads, decodes and prints a submitted form. read_submitted_form is a coroutine that tests the
 * content type before it touches the body, then gathers the pieces and decodes them together; each
 * failure ends it early with a Refusal. A decoded Input goes through accept_form to the printing,
 * which reports failure by throwing instead.
 */
#include "forms/form_submission.hpp"

#include <string>

#include "runtime/fatal_error.hpp"
#include "runtime/standard_output.hpp"
#include "serving/http_status.hpp"

namespace kestrel {
namespace {

constexpr std::string_view unsupported_type_text =
    "Form requests must have `Content-Type: application/x-www-form-urlencoded`";
constexpr std::string_view too_long_text =
    "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view body_read_failed_prefix = "Failed to buffer the request body: ";
constexpr std::string_view undecodable_prefix = "Failed to deserialize form body: ";

void print_value_line(std::string_view value) {
  if (int failure = print_line(value); failure != 0) {
    throw TaskFailure("failed printing to stdout: " + describe_print_failure(failure));
  }
}

}  // namespace

Task<std::variant<Input, Refusal>> read_submitted_form(Request& request) {
  const HeaderField* content_type = request.head.find("content-type");
  if (!content_type || !is_form_content_type(content_type->value)) {
    co_return Refusal{status::unsupported_media_type, std::string(unsupported_type_text)};
  }

  std::string body;
  for (;;) {
    RequestBody::Piece piece = co_await request.body.read();
    if (piece.status == RequestBody::Status::end) break;
    if (piece.status == RequestBody::Status::error) {
      co_return Refusal{status::bad_request,
                        std::string(body_read_failed_prefix) + std::string(body_read_error_text)};
    }
    // body never grows past the limit, so this subtraction cannot wrap. With 2,097,150 bytes held,
    // a piece of 2 is taken and a piece of 3 is refused before being appended.
    if (piece.data.size() > form_body_limit - body.size()) {
      co_return Refusal{status::payload_too_large, std::string(too_long_text)};
    }
    body.append(piece.data);
  }

  // Decoding waits for the end of the body because a key, value or percent escape may be split
  // between two pieces.
  FormDecodeResult decoded = decode_form_input(body);
  if (auto* error = std::get_if<FormDecodeError>(&decoded)) {
    co_return Refusal{status::unprocessable_entity,
                      std::string(undecodable_prefix) + error->message};
  }
  co_return std::get<Input>(std::move(decoded));
}

void accept_form(Input input) {
  consuming_form_data(std::move(input));
}

void consuming_form_data(Input input) {
  print_value_line(input.name);
  print_value_line(input.hidden1);
}

}  // namespace kestrel
