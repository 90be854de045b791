// Shrinking the TCP buffers of the test's own network namespace, so that a response does not
// fit into the socket buffers and the server's writes block.
#pragma once

#include <fstream>
#include <string>

namespace kestrel::testing {

// Shrinks this network namespace's TCP buffers for the object's lifetime (sockets created
// meanwhile keep them): the page cannot fit into the socket buffers, and its write blocks.
class SmallTcpBuffers {
 public:
  SmallTcpBuffers() {
    saved_wmem_ = read("/proc/sys/net/ipv4/tcp_wmem");
    saved_rmem_ = read("/proc/sys/net/ipv4/tcp_rmem");
    applied_ = write("/proc/sys/net/ipv4/tcp_wmem", "4096 16384 16384") &&
               write("/proc/sys/net/ipv4/tcp_rmem", "4096 16384 16384");
  }
  ~SmallTcpBuffers() {
    write("/proc/sys/net/ipv4/tcp_wmem", saved_wmem_);
    write("/proc/sys/net/ipv4/tcp_rmem", saved_rmem_);
  }
  bool applied() const { return applied_; }

 private:
  static std::string read(const char* path) {
    std::ifstream file(path);
    std::string text;
    std::getline(file, text);
    return text;
  }
  static bool write(const char* path, const std::string& text) {
    std::ofstream file(path);
    file << text << '\n';
    file.flush();
    return static_cast<bool>(file);
  }
  std::string saved_wmem_;
  std::string saved_rmem_;
  bool applied_ = false;
};

}  // namespace kestrel::testing
