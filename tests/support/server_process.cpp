/*
 * Starts the server binary as a child process with chosen standard streams, environment and
 * limits, and lets a test watch and control it. The constructor prepares the descriptors, forks,
 * executes the binary and, if asked, waits for the banner in a way that suits the kind of standard
 * output. Afterwards pump moves output from the pipes into stdout_ and stderr_, which only grow,
 * while the inspection methods read the process's entries under /proc. wait_exit reaps the child
 * and records its status; the destructor kills and reaps it if that has not happened.
 */
#include "server_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "raw_client.hpp"

namespace kestrel::testing {
namespace {

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  return std::chrono::steady_clock::now() + timeout;
}

// Counts newline characters, so an unfinished last line is left out: "a\nb" gives 1.
std::size_t count_lines(const std::string& text) {
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

// Opens a pseudo-terminal in raw mode: {master, slave}, or {-1, -1}.
std::pair<int, int> open_raw_terminal() {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return {-1, -1};
  // The slave side cannot be opened until the master has been unlocked, so these calls come before
  // ptsname and open.
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ::close(master);
    return {-1, -1};
  }
  const char* name = ::ptsname(master);
  int slave = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  if (slave < 0) {
    ::close(master);
    return {-1, -1};
  }
  termios settings{};
  // Without raw mode the terminal would turn each "\n" written by the server into "\r\n", and the
  // banner would no longer match.
  if (::tcgetattr(slave, &settings) == 0) {
    ::cfmakeraw(&settings);
    ::tcsetattr(slave, TCSANOW, &settings);
  }
  return {master, slave};
}

// Waits until the pipe read by `fd` holds at least the banner's bytes, without reading them.
void wait_for_unread_banner(int fd, std::chrono::milliseconds timeout) {
  // sizeof counts the terminating null byte too, so one is taken off, which leaves 28.
  constexpr int banner_size = sizeof "listening on 127.0.0.1:3000\n" - 1;
  auto deadline = deadline_after(timeout);
  for (;;) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0 || queued >= banner_size) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    pollfd entry{fd, POLLIN, 0};
    // A hangup means that no writer is left, so the missing bytes can no longer come.
    if (::poll(&entry, 1, 10) > 0 && (entry.revents & (POLLHUP | POLLERR))) return;
  }
}

}  // namespace

std::string server_binary() {
  // The environment variable takes precedence over the path compiled into the tests.
  if (const char* path = std::getenv("KESTREL_BINARY")) return path;
  return KESTREL_BINARY_PATH;
}

ServerProcess::ServerProcess(ServerOptions options) {
  int out[2] = {-1, -1};
  int err[2];
  if (options.stdout_mode == StdoutMode::file) {
    out[1] = ::open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out[1] < 0) throw std::runtime_error("open " + options.stdout_file);
  } else if (options.stdout_mode == StdoutMode::terminal) {
    // If no terminal can be made, both ends are -1 and the child below starts with descriptor 1
    // closed.
    std::tie(out[0], out[1]) = open_raw_terminal();
    stdout_is_terminal_ = out[1] >= 0;
  } else if (options.stdout_mode != StdoutMode::closed && ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  // O_NONBLOCK belongs to the open file description, which fork and dup2 share, so setting it here
  // also holds for the server's descriptor.
  if (options.nonblocking_stdout && out[1] >= 0) {
    ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);
  }
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (options.nonblocking_stderr) {
    ::fcntl(err[1], F_SETFL, ::fcntl(err[1], F_GETFL) | O_NONBLOCK);
  }
  if (options.stderr_pipe_size) ::fcntl(err[1], F_SETPIPE_SZ, *options.stderr_pipe_size);
  // The read end goes before the fork, so the pipe has no reader from the server's first write on.
  if (options.stdout_mode == StdoutMode::reader_gone) {
    ::close(out[0]);
    out[0] = -1;
  }

  std::string binary = server_binary();
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
  // Sanitizer settings reach the server, so that a report fails the test that caused it.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name))
      environment.push_back(std::string(name) + "=" + value);
  }
  for (const auto& [name, value] : options.environment) environment.push_back(name + "=" + value);
  // These pointers lead into the strings of environment, which must not change from here until
  // execve. The list is built before the fork because a child of a threaded process should not
  // allocate memory.
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The server relies on the default actions of the termination signals, so give it those
    // whatever the test runner ignores or blocks.
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(number, SIG_DFL);
    // An emptied signal mask is needed as well as default actions, because blocked signals stay
    // blocked across execve.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close(0);
    // dup2 does not copy the close-on-exec flag, so descriptors 1 and 2 survive execve although
    // the originals were opened with it.
    if (options.stdout_mode == StdoutMode::closed || out[1] < 0) {
      ::close(1);
    } else {
      ::dup2(out[1], 1);
    }
    ::dup2(err[1], 2);
    // Nothing of the test runner's reaches the server: it starts with descriptors 0-2 only.
    ::close_range(3, ~0U, 0);
    // Limits carry over through execve. They are set after the descriptors are in place, since a
    // very low limit would make dup2 fail.
    if (options.descriptor_limit) {
      rlimit limit{*options.descriptor_limit, *options.descriptor_limit};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (options.file_size_limit) {
      rlimit limit{*options.file_size_limit, RLIM_INFINITY};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    char* argv[] = {binary.data(), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  // The parent must give up its write ends, or its reads would not see the end of the stream when
  // the server exits.
  if (out[1] >= 0) ::close(out[1]);
  ::close(err[1]);
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  if (options.wait_for_banner && (options.stdout_mode == StdoutMode::pipe ||
                                  (options.stdout_mode == StdoutMode::terminal && out[0] >= 0))) {
    // The banner is read into stdout_ and stays there, so later text and line counts include it.
    // If the wait runs out, the constructor still returns normally.
    stdout_text(10s, "listening on 127.0.0.1:3000\n");
  } else if (options.wait_for_banner && options.stdout_mode == StdoutMode::unread_pipe) {
    // The port answers before the banner is printed, so waiting for the port alone would let a
    // test close the reader while the banner is still to come. Wait until the banner is in the
    // pipe, leaving it there.
    wait_for_unread_banner(stdout_fd_, 10s);
  } else if (options.wait_for_banner && options.stdout_mode == StdoutMode::file) {
    wait_for_port();
    for (auto deadline = deadline_after(10s); std::chrono::steady_clock::now() < deadline;) {
      std::ifstream file(options.stdout_file);
      std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      // The file is read afresh every 5 ms until it ends in a complete line; an empty file does
      // not count.
      if (text.ends_with("\n")) break;
      std::this_thread::sleep_for(5ms);
    }
  } else if (options.wait_for_banner) {
    wait_for_port();  // without a readable banner: wait until the port answers
  }
}

ServerProcess::~ServerProcess() {
  // Once the status is recorded the child has been reaped and its number may belong to another
  // process, so it must not be signalled. SIGKILL cannot be ignored, so the waitpid below does
  // return.
  if (!exit_status_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

// Appends output to `into` until the wanted text or line count is there, the time runs out or the
// stream ends. The search covers everything collected so far, so text from an earlier call
// satisfies it at once. With neither condition given, it reads for the whole timeout.
void ServerProcess::pump(int& fd, std::string& into, std::chrono::milliseconds timeout,
                         const std::string& wanted, std::size_t lines_wanted) {
  auto deadline = deadline_after(timeout);
  for (;;) {
    if (fd < 0) return;
    bool satisfied = (!wanted.empty() && into.find(wanted) != std::string::npos) ||
                     (lines_wanted > 0 && count_lines(into) >= lines_wanted);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Once satisfied, it still takes what is already waiting, without blocking. A negative time
    // left must become 0, because poll would otherwise wait without limit.
    int wait = satisfied || left.count() < 0 ? 0 : static_cast<int>(left.count());
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, wait);
    if (ready <= 0) return;
    char buffer[65536];
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    // A terminal's master side reports the end as a read error rather than 0, so both count as the
    // end. The -1 written through the reference makes later calls return at once.
    if (count <= 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    into.append(buffer, static_cast<std::size_t>(count));
  }
}

const std::string& ServerProcess::stdout_text(std::chrono::milliseconds timeout,
                                              const std::string& wanted) {
  pump(stdout_fd_, stdout_, timeout, wanted, 0);
  return stdout_;
}

const std::string& ServerProcess::stderr_text(std::chrono::milliseconds timeout,
                                              const std::string& wanted) {
  pump(stderr_fd_, stderr_, timeout, wanted, 0);
  return stderr_;
}

const std::string& ServerProcess::stdout_lines(std::size_t count,
                                               std::chrono::milliseconds timeout) {
  pump(stdout_fd_, stdout_, timeout, {}, count);
  return stdout_;
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (exit_status_) return exit_status_;
  auto deadline = deadline_after(timeout);
  for (;;) {
    int status;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A server ended by SIGTERM (15) gives 143.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    // Checked after waitpid, so a timeout of zero still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void ServerProcess::signal(int number) {
  ::kill(pid_, number);
}

void ServerProcess::close_stdout_reader() {
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  // Marks the stream as gone for pump and the destructor; text collected before stays available.
  stdout_fd_ = -1;
}

double ServerProcess::cpu_seconds() const {
  std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces; the fields after it are plain numbers.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 1));
  // After the name: state (3), ppid, pgrp, session, tty_nr, tpgid, flags, minflt, cminflt,
  // majflt, cmajflt, then utime (14) and stime (15), in clock ticks.
  std::string field;
  for (int index = 3; index <= 13; ++index) fields >> field;
  unsigned long long user = 0;
  unsigned long long system = 0;
  if (!(fields >> user >> system)) return -1;
  // With 150 user and 50 system ticks at 100 ticks per second, the result is 2.0.
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t ServerProcess::open_descriptors() const {
  std::string directory = "/proc/" + std::to_string(pid_) + "/fd";
  DIR* entries = ::opendir(directory.c_str());
  if (!entries) return 0;
  std::size_t count = 0;
  while (dirent* entry = ::readdir(entries)) count += entry->d_name[0] != '.';
  ::closedir(entries);
  return count;
}

std::size_t ServerProcess::wait_for_descriptors(std::size_t count,
                                                std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The first count is taken before the deadline is looked at, so a zero timeout gives the current
  // number.
  std::size_t open = open_descriptors();
  while (open != count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    open = open_descriptors();
  }
  return open;
}

std::vector<std::string> ServerProcess::thread_names() const {
  std::vector<std::string> names;
  std::string directory = "/proc/" + std::to_string(pid_) + "/task";
  DIR* tasks = ::opendir(directory.c_str());
  if (!tasks) return names;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(directory + "/" + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  ::closedir(tasks);
  // Directory order is not defined, so sorting lets a test compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string ServerProcess::process_name() const {
  std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
  std::string name;
  // The kernel keeps at most 15 characters of the name, so a longer one appears cut off.
  std::getline(comm, name);
  return name;
}

bool ServerProcess::set_limit(int resource, unsigned long soft, unsigned long hard) const {
  rlimit limit{soft, hard};
  return ::prlimit(pid_, static_cast<__rlimit_resource>(resource), &limit, nullptr) == 0;
}

unsigned long ServerProcess::virtual_memory_bytes() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The value is given in kB after the 7 characters of the label; stoul skips the blanks before
    // it and stops at the unit. A value of 2048 gives 2097152 bytes.
    if (line.starts_with("VmSize:")) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

}  // namespace kestrel::testing
