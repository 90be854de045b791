// The request grammar of the storm: HTTP/1.x requests built from methods, targets in every form,
// versions, header lines, body framing and form bodies, well-formed and not, some of them then
// mutated at the byte level.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "random_source.hpp"

namespace kestrel::stress {

struct GeneratedRequest {
  std::string bytes;
  // Unmutated, complete, and framed exactly: once its bytes have arrived the server owes an
  // answer (or a close), and the next request starts right after it.
  bool pristine = true;
};

class RequestGrammar {
 public:
  // A tame grammar makes only well-formed requests (methods, targets and headers that parse,
  // exact framing, no mutations), so that long pipelines get past their first few requests.
  RequestGrammar(Rng& rng, bool tame) : rng_(rng), tame_(tame) {}

  GeneratedRequest request();

 private:
  std::string make_method();
  std::string make_version();
  std::string random_text(std::size_t length, std::string_view alphabet);
  std::string query_text();
  std::string make_target();
  void header(std::string_view name, std::string_view value);
  std::string expect_value();
  void add_connection_headers();
  void add_random_headers();
  void add_content_type();
  std::string form_value();
  std::string form_body();
  // A valid form body of exactly the given size, made long by its email value.
  static std::string sized_form_body(std::size_t size);
  std::string chunked(std::string_view content, bool& pristine);
  void add_body(bool post, std::string& body, bool& pristine);
  // Flips, replaces, inserts, deletes or repeats bytes and lines of a generated request.
  void mutate(std::string& bytes);

  Rng& rng_;
  bool tame_;
  std::string eol_;
  std::vector<std::string> lines_;
};

}  // namespace kestrel::stress
