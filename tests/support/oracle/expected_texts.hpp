// The texts a client sees from this server, written down once on the test side: reason phrases,
// the refusal texts of a submitted form, content types, the allow list, the banner. They are kept
// apart from the server's own constants on purpose, so that a wrong text in the server is caught.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kestrel::expected {

// The reason phrase of every status the server sends; empty for any other status.
constexpr std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return {};
  }
}

// "HTTP/1.1 404 Not Found": the status line without its CR LF.
inline std::string status_line(int status, std::string_view version = "HTTP/1.1") {
  return std::string(version) + " " + std::to_string(status) + " " +
         std::string(reason_phrase(status));
}

// The interim answer to a client that asked for "100-continue", whole.
inline constexpr std::string_view continue_answer = "HTTP/1.1 100 Continue\r\n\r\n";

inline constexpr std::string_view html_type = "text/html; charset=utf-8";
inline constexpr std::string_view plain_type = "text/plain; charset=utf-8";
inline constexpr std::string_view form_type = "application/x-www-form-urlencoded";
inline constexpr std::string_view allow_list = "GET,HEAD,POST";

// The refusals of a submitted form, by what went wrong.
inline constexpr std::string_view unsupported_type_text =
    "Form requests must have `Content-Type: application/x-www-form-urlencoded`";
inline constexpr std::string_view too_large_text =
    "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view unreadable_body_text =
    "Failed to buffer the request body: error reading a body from connection";
inline constexpr std::string_view undecodable_prefix = "Failed to deserialize form body: ";
inline std::string undecodable_text(std::string_view message) {
  return std::string(undecodable_prefix) + std::string(message);
}

// What a form body that is no record is told, for each field.
inline std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}
inline std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}
inline constexpr std::array<std::string_view, 3> form_fields = {"name", "email", "hidden1"};

// How the page begins: a line feed, eight spaces and the doctype.
inline constexpr std::string_view page_start = "\n        <!doctype html>";

// Standard output, once the server listens.
inline constexpr std::string_view banner = "listening on 127.0.0.1:3000\n";

// The 24-byte opening of an HTTP/2 connection.
inline constexpr std::string_view http2_preface{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24};

}  // namespace kestrel::expected
