// Serves one accepted connection: HTTP/1.x requests, one after the other, until it closes.
//
// A connection's task has two shapes. While a request is in progress it is a coroutine
// (`run_connection`). Between requests, with no input buffered, the coroutine ends and the
// connection is parked: all it keeps is its socket, its copy of the route table and one
// pending readiness wait, so that an idle connection costs a few hundred bytes.
#pragma once

#include "serving/connection_socket.hpp"
#include "serving/request_head.hpp"
#include "serving/route_table.hpp"
#include "serving/task.hpp"

namespace kestrel {

// Room for the parked connection's one pending wait, so that it needs no allocation of its own.
class WaitMemory {
 public:
  void* allocate(std::size_t size);
  void deallocate(void* pointer);

 private:
  alignas(16) unsigned char storage_[88];  // what one readiness wait takes
  bool in_use_ = false;
};

struct Connection {
  Connection(ConnectionSocket connection_socket, const RouteTable& table)
      : socket(std::move(connection_socket)), routes(table) {}

  ConnectionSocket socket;
  RouteTable routes;
  HttpVersion last_version = HttpVersion::http11;  // of the last request read
  WaitMemory wait_memory;
};

enum class AfterRequests : unsigned char { close, park };

// Serves requests until the connection closes (close) or waits for a new request with nothing
// buffered (park). `readable`: input may be waiting, so try a read before parking.
Task<AfterRequests> run_connection(Connection& connection, bool readable);

// Takes over an accepted socket: serves it, parks it between requests, and closes it at the end.
void start_connection(ConnectionSocket socket, const RouteTable& routes);

}  // namespace kestrel
