// One accepted connection and its request loop: HTTP/1.x requests, one after the other.
#pragma once

#include "http/request_head.hpp"
#include "routing/route_table.hpp"
#include "routing/task.hpp"
#include "server/connection_socket.hpp"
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

enum class AfterRequests : unsigned char { close, park };

// Serves requests until the connection closes (close) or waits for a new request with nothing
// buffered (park). `readable`: input may be waiting, so try a read before parking.
Task<AfterRequests> run_connection(Connection& connection, bool readable);

}  // namespace kestrel
