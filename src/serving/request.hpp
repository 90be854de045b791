// A request as dispatch and the handlers see it.
#pragma once

#include <string_view>

#include "serving/request_body.hpp"
#include "serving/request_head.hpp"

namespace kestrel {

struct Request {
  // The parsed head. Its views point into the connection's input and are valid until the
  // handler first waits (for example on a body read): read what is needed before that.
  const RequestHead& head;
  RequestBody& body;
};

}  // namespace kestrel
