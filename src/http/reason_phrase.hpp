// The reason phrase of each status this server sends.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrel {

// Maps a code to a view of a string literal, so the result stays valid for the whole run. 100 has
// a case without a named constant in status; an unlisted code gives an empty phrase.
constexpr std::string_view reason_phrase(std::uint16_t status) {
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
      return "";
  }
}

}  // namespace kestrel
