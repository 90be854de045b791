/*
 * Takes a form POST in two steps, each of which can end in a Refusal. check_form_content_type
 * needs only the head, so it can run before the body is read; read_submitted_form then turns the
 * body outcome and bytes into an Input. accept_form passes that Input on for printing. Nothing is
 * kept between calls.
 */
#include "app/form_submission.hpp"

#include <string>

#include "forms/form_content_type.hpp"
#include "http/http_status.hpp"
#include "runtime/fatal_error.hpp"
#include "runtime/standard_output.hpp"

namespace kestrel {
namespace {

constexpr std::string_view unsupported_type_text =
    "Form requests must have `Content-Type: application/x-www-form-urlencoded`";
constexpr std::string_view too_long_text =
    "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view body_read_failed_prefix = "Failed to buffer the request body: ";
constexpr std::string_view undecodable_prefix = "Failed to deserialize form body: ";

Refusal too_long() {
  return Refusal{status::payload_too_large, std::string(too_long_text)};
}

std::variant<Input, Refusal> decode(std::string_view body) {
  FormDecodeResult decoded = decode_form_input(body);
  if (auto* error = std::get_if<FormDecodeError>(&decoded)) {
    // The decoder's message is appended to the prefix, giving for example "Failed to deserialize
    // form body: missing field `email`".
    return Refusal{status::unprocessable_entity, std::string(undecodable_prefix) + error->message};
  }
  return std::get<Input>(std::move(decoded));
}

void print_value_line(std::string_view value) {
  if (int failure = print_line(value); failure != 0) {
    throw TaskFailure("failed printing to stdout: " + describe_print_failure(failure));
  }
}

}  // namespace

std::optional<Refusal> check_form_content_type(const RequestHead& head) {
  const HeaderField* content_type = head.find("content-type");
  // A missing header gets the same refusal as a wrong one.
  if (content_type && is_form_content_type(content_type->value)) return std::nullopt;
  return Refusal{status::unsupported_media_type, std::string(unsupported_type_text)};
}

std::variant<Input, Refusal> read_submitted_form(BodyOutcome outcome, std::string_view body) {
  switch (outcome) {
    case BodyOutcome::too_large:
      return too_long();
    case BodyOutcome::unreadable:
      return Refusal{status::bad_request,
                     std::string(body_read_failed_prefix) + std::string(body_read_error_text)};
    case BodyOutcome::complete:
      break;
  }
  // The limit is inclusive: 2,097,152 bytes are decoded, one more is refused even when the outcome
  // is complete.
  if (body.size() > form_body_limit) return too_long();
  return decode(body);
}

void accept_form(Input input) {
  consuming_form_data(std::move(input));
}

void consuming_form_data(Input input) {
  // A failure here throws, so the hidden value is not attempted.
  print_value_line(input.name);
  print_value_line(input.hidden1);
}

}  // namespace kestrel
