// The Exchange test: one request on a fresh connection, the exact head of its answer, then the
// connection either serves another request or is closed. The test itself is in
// request_head_test.cpp; the end-to-end files of each behaviour instantiate it with their cases.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "server_process.hpp"

namespace kestrel::testing {

enum class Afterwards { stays_open, closed };

struct ExchangeCase {
  std::string name;
  std::string request;
  std::string head;  // date masked
  Afterwards afterwards;
};

inline void PrintTo(const ExchangeCase& param, std::ostream* out) {
  *out << param.name;
}

class Exchange : public ::testing::TestWithParam<ExchangeCase> {
 protected:
  ServerProcess server;
};

}  // namespace kestrel::testing
