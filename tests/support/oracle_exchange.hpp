// End-to-end checks through the response oracle: the bytes go out on a fresh connection, and what
// comes back (the responses in order, byte for byte but for the date, and whether the connection
// closed) must be one of the outcomes the oracle allows for them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "connection_oracle.hpp"
#include "raw_client.hpp"
#include "response_stream.hpp"
#include "server_process.hpp"

namespace kestrel::testing {

// Sends `bytes` (then shuts the sending side when `shut`), reads until the server closes or is
// quiet for `wait`, and expects an allowed outcome; returns what was received. With `server`,
// what it printed meanwhile must be what the outcome prints too (the lines of a submission are
// written before its answer, so they are there once the answer has come).
inline std::string expect_allowed_outcome(std::string_view bytes, bool shut = false,
                                          std::chrono::milliseconds wait = 1s,
                                          ServerProcess* server = nullptr) {
  const std::optional<HttpResponse> page = fetch_page();
  EXPECT_TRUE(page) << "GET / got no complete response";
  if (!page) return {};
  const expected::Prediction prediction =
      expected::predict({std::string(bytes), shut}, page->body.size());
  expected::ResponseStream stream(page->body,
                                  [&](std::size_t i) { return prediction.answers_head(i); });
  const std::size_t printed_before = server ? server->stdout_text(50ms).size() : 0;
  RawClient client;
  EXPECT_TRUE(shut ? client.send_then_shutdown_write(bytes) : client.send(bytes));
  bool closed = false;
  const std::string received = client.read_until_close(wait, &closed);
  EXPECT_TRUE(stream.feed(received)) << stream.fault();
  stream.finish();
  std::string printed;
  if (server) printed = server->stdout_text(50ms).substr(printed_before);
  const auto mismatch = expected::check(
      prediction, stream, closed ? expected::Ending::server_closed : expected::Ending::still_open,
      server ? &printed : nullptr);
  EXPECT_EQ(mismatch, std::nullopt) << "allowed:\n" << prediction.describe();
  return received;
}

}  // namespace kestrel::testing
