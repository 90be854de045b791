// One accepted connection and its request loop: HTTP/1.x requests, one after the other.
//
// The loop runs as far as it can without waiting (`serve_available`): a request whose head and
// body have arrived is parsed, dispatched and written at once, in the caller's stack frame. Only
// when something has to be waited for (the rest of a head, a body still to come, a socket that
// takes no more) does the loop's state move into a coroutine (`serve_waiting`), which waits and
// goes on.
#pragma once

#include <optional>

#include "http/request_head.hpp"
#include "http/response.hpp"
#include "routing/dispatch.hpp"
#include "routing/route_table.hpp"
#include "routing/task.hpp"
#include "server/connection_io.hpp"
#include "server/connection_socket.hpp"
#include "server/request_body.hpp"
#include "server/response_write.hpp"
#include "server/wait_memory.hpp"

namespace kestrel {

// What a connection keeps between requests.
struct Connection {
  Connection(ConnectionSocket connection_socket, const RouteTable& table)
      : socket(std::move(connection_socket)), routes(table) {}

  ConnectionSocket socket;
  RouteTable routes;
  // For the wait while parked. The version may go into its tail padding: every idle connection
  // holds one of these, so its size counts.
  [[no_unique_address]] WaitMemory wait_memory;
  HttpVersion last_version = HttpVersion::http11;  // of the last request read
};

// What is decided about a request while its head is at hand.
struct RequestStart {
  enum class Action : unsigned char {
    respond,         // write the response, after running `pending` if there is one
    refuse_framing,  // the body's framing is refused: 400, and close
    drop,            // the peer has gone: close without an answer
  };
  Action action = Action::respond;
  HttpVersion version = HttpVersion::http11;
  bool persistent = false;
  bool head_request = false;
  std::optional<PendingBodyPhase> pending;
};

// The request in progress, as far as it has got.
struct RequestProgress {
  enum class Stage : unsigned char {
    reading_head,  // between requests, or part of a head has arrived
    body_phase,    // the handler's body phase waits for the body
    writing,       // the response (or an automatic answer) is being written
  };
  Stage stage = Stage::reading_head;
  RequestStart start;
  std::optional<RequestBody> body;
  Response response;
  std::optional<ResponseWrite> write;
};

// Everything the request loop keeps while it runs: the connection's unread input and the request
// in progress. It lives in the caller's frame while nothing waits, and moves into the coroutine
// when something must.
struct ServingState {
  explicit ServingState(ConnectionSocket& socket) : io(socket) {}
  ServingState(ServingState&& other) noexcept
      : io(std::move(other.io)), request(std::move(other.request)) {
    if (request.body) request.body->attach(io);
  }
  ServingState& operator=(ServingState&&) = delete;

  ConnectionIo io;
  RequestProgress request;
};

// What the request loop has to do next.
enum class Next : unsigned char {
  park,        // nothing buffered between requests: wait for the socket while parked
  close,       // the connection is done
  head_input,  // wait for more of a head
  body_phase,  // run the handler's body phase, which waits for the body
  writable,    // wait until the socket takes more of the response
};

// Runs the request loop until it must wait, park or close. `readable`: input may be waiting, so
// with nothing buffered it reads once (without waiting) before it parks. Before it returns a wait,
// the unread input is out of this thread's buffers.
Next serve_available(Connection& connection, ServingState& state, bool readable);

enum class AfterRequests : unsigned char { close, park };

// Does the wait that `next` names, and goes on serving, until the connection parks or closes.
Task<AfterRequests> serve_waiting(Connection& connection, ServingState state, Next next);

}  // namespace kestrel
