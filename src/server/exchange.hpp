// The request in progress on a connection and the input it has not used yet. A connection holds
// one only while there is something to keep: part of a request, requests sent ahead, or a
// response still being written.
#pragma once

#include <cassert>
#include <cstddef>
#include <optional>
#include <string>

#include "http/request_head.hpp"
#include "http/request_head_parser.hpp"
#include "http/response.hpp"
#include "routing/dispatch.hpp"
#include "server/connection_input.hpp"
#include "server/request_body.hpp"
#include "server/response_write.hpp"

namespace kestrel {

struct Exchange {
  enum class Stage : unsigned char {
    head,     // reading a head (between requests while nothing has arrived)
    body,     // collecting the body that the handler asked for
    respond,  // the handler is done: the response is to be started
    writing,  // the response (or an automatic answer) is being written
  };

  ConnectionInput input;
  RequestHeadParser parser;
  Stage stage = Stage::head;

  // The request, once its head has been read.
  HttpVersion version = HttpVersion::http11;
  bool persistent = false;
  bool head_request = false;
  // "100 Continue" is due when the handler starts reading; how much of it is still unsent.
  bool continue_expected = false;
  std::size_t continue_unsent = 0;
  bool waited_for_body = false;
  // The handler waited (a print blocked) since the request started.
  bool handler_waited = false;
  RequestBody body;
  std::optional<PendingBody> pending;
  std::string collected;
  Response response;
  std::optional<ResponseWrite> write;

  // Whether nothing is in progress and nothing unread: the connection can let go of it.
  bool idle() const { return stage == Stage::head && input.empty(); }

  // Before the connection stops to wait: the thread's buffers then serve other connections, so
  // whatever of them is still needed (unread input, the unsent part of a response head) is
  // copied into the exchange's own storage. The one way out of an event that keeps the exchange.
  void keep_for_wait() {
    input.keep();
    if (write) write->keep_head();
    assert(!input.in_thread_buffer() && !(write && write->head_in_thread_buffer()));
  }

  // Ready for the next request on the same connection.
  void next_request() {
    parser.reset();
    stage = Stage::head;
    continue_expected = false;
    continue_unsent = 0;
    waited_for_body = false;
    handler_waited = false;
    body = RequestBody{};
    pending.reset();
    std::string().swap(collected);
    response = Response{};
    write.reset();
  }
};

}  // namespace kestrel
