/*
 * Decides how many workers to run, either from an environment setting or from the CPUs the process
 * may use, capped by its cgroup's CPU quota. A setting that is present settles the matter, even
 * when it is malformed and yields an error. Otherwise the mount table and the process's cgroup
 * list give directories to search, and the first usable quota text there is parsed. An unreadable
 * file counts as empty text and a missing quota as nullopt, so those failures leave the CPU count
 * uncapped.
 */
#include "runtime/worker_count.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "runtime/cpu_affinity.hpp"

namespace kestrel {
namespace {

// The lead byte gives the sequence length, the following bytes must be continuations, and the
// second byte is then checked against the ranges that some lead bytes narrow.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80           ? 1
                         : (byte >> 5) == 0x6  ? 2
                         : (byte >> 4) == 0xE  ? 3
                         : (byte >> 3) == 0x1E ? 4
                                               : 0;
    // The length check must come before the reads of text[i + k] below. Lead bytes 0xC0 and 0xC1
    // could only encode ASCII in overlong form.
    if (length == 0 || (length == 2 && byte < 0xC2) || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    auto second = length > 1 ? static_cast<unsigned char>(text[i + 1]) : 0;
    // After 0xE0 and 0xF0 a low second byte is an overlong form, after 0xED a high one is a
    // surrogate, and past 0xF4 0x8F lie values above U+10FFFF.
    if ((byte == 0xE0 && second < 0xA0) || (byte == 0xED && second > 0x9F) ||
        (byte == 0xF0 && second < 0x90) || byte > 0xF4 || (byte == 0xF4 && second > 0x8F)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Quotes and backslashes are escaped too, so the value cannot be misread inside the quoted
// message: a quote becomes \x22.
std::string escaped(std::string_view value) {
  std::string out;
  static constexpr char hex[] = "0123456789abcdef";
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    }
  }
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Number files end in a line feed, which parse_number would refuse as trailing text.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return text;
}

// The whole text must be the number: "12x" is refused, and so are "max" and, for unsigned types,
// "-1".
template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return {};
  return value;
}

// The parts are views into `text`, which must outlive them. Adjacent separators give empty parts:
// "0::/a" splits into "0", "" and "/a".
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

struct CgroupMount {
  std::string root;
  std::string mount_point;
};

// Finds the mount of a cgroup hierarchy in /proc/self/mountinfo: the v2 hierarchy when
// `controller` is empty, else the v1 hierarchy that carries `controller`.
std::optional<CgroupMount> find_cgroup_mount(std::string_view controller) {
  std::istringstream lines(read_file("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(lines, line)) {
    auto fields = split(line, ' ');
    // The number of optional fields before the dash varies, so the filesystem type is located from
    // the dash.
    auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (fields.size() < 5 || dash == fields.end() || dash + 3 > fields.end()) continue;
    std::string_view type = dash[1];
    if (controller.empty() ? type != "cgroup2" : type != "cgroup") continue;
    if (!controller.empty()) {
      auto options = split(dash[3], ',');
      if (std::find(options.begin(), options.end(), controller) == options.end()) continue;
    }
    // Copied into strings, because the fields are views into `line`.
    return CgroupMount{std::string(fields[3]), std::string(fields[4])};
  }
  return std::nullopt;
}

// The directories to look in for a hierarchy: the process's own cgroup under the mount, then
// the mount itself.
std::vector<std::string> cgroup_directories(std::string_view controller) {
  auto mount = find_cgroup_mount(controller);
  if (!mount) return {};
  std::vector<std::string> directories;
  std::istringstream lines(read_file("/proc/self/cgroup"));
  std::string line;
  while (std::getline(lines, line)) {
    auto fields = split(line, ':');
    if (fields.size() < 3) continue;
    // The v2 entry looks like "0::/a"; a v1 entry lists its controllers, as in "4:cpu,cpuacct:/a".
    bool matches = controller.empty() ? fields[0] == "0" && fields[1].empty() : [&] {
      auto names = split(fields[1], ',');
      return std::find(names.begin(), names.end(), controller) != names.end();
    }();
    if (!matches) continue;
    // Cut from the line by offset, not taken from fields[2], because a path may itself contain
    // colons. The 2 covers the two separators.
    std::string path(line.substr(fields[0].size() + fields[1].size() + 2));
    // With root "/a", path "/a/b" becomes "/b" under the mount point. Root "/" erases nothing,
    // which keeps the slash that joins the two.
    if (path.rfind(mount->root, 0) == 0) path.erase(0, mount->root == "/" ? 0 : mount->root.size());
    directories.push_back(mount->mount_point + (path == "/" ? "" : path));
  }
  directories.push_back(mount->mount_point);
  return directories;
}

}  // namespace

std::variant<std::size_t, WorkerCountError> parse_worker_count_setting(std::string_view value) {
  auto complain = [&](std::string_view reason) {
    return WorkerCountError{"the environment setting \"" + std::string(worker_count_setting) +
                            "\" must be a positive decimal integer, but its value \"" +
                            escaped(value) + "\" " + std::string(reason)};
  };
  if (!is_valid_utf8(value)) return complain("is not valid UTF-8 text");
  if (value.empty()) return complain("is empty");
  // all_of is true for empty text, so emptiness is ruled out first. Signs and spaces are refused
  // here.
  if (!std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return complain("holds a character that is not a decimal digit");
  }
  auto number = parse_number<std::size_t>(value);
  // With only digits left, overflow is the one way parsing can fail.
  if (!number) return complain("is too large");
  if (*number == 0) return complain("is zero");
  return *number;
}

std::optional<CpuQuota> parse_cpu_max(std::string_view text) {
  auto fields = split(trimmed(text), ' ');
  if (fields.empty()) return std::nullopt;
  auto quota = parse_number<std::uint64_t>(fields[0]);
  if (!quota) return std::nullopt;  // "max": no quota
  // Used when the text gives a quota without a period.
  std::uint64_t period = 100'000;
  if (fields.size() > 1) {
    auto parsed = parse_number<std::uint64_t>(fields[1]);
    if (!parsed) return std::nullopt;
    period = *parsed;
  }
  // A quota above INT64_MAX would turn negative in the cast, and a negative quota means none.
  if (period == 0 || *quota > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return CpuQuota{static_cast<std::int64_t>(*quota), period};
}

std::optional<CpuQuota> parse_cfs_quota(std::string_view quota_text, std::string_view period_text) {
  auto quota = parse_number<std::uint64_t>(trimmed(quota_text));  // "-1": no quota
  auto period = parse_number<std::uint64_t>(trimmed(period_text));
  if (!quota || !period || *period == 0 || *quota > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return CpuQuota{static_cast<std::int64_t>(*quota), *period};
}

std::size_t worker_count_from(std::size_t cpus, std::optional<CpuQuota> quota) {
  std::size_t count = cpus;
  if (quota && quota->quota >= 0 && quota->period > 0) {
    auto amount = static_cast<std::uint64_t>(quota->quota);
    // 150000 over 100000 gives 1 plus 1 for the remainder, so 2 workers. Dividing first avoids the
    // overflow that adding the period could cause.
    std::uint64_t rounded_up = amount / quota->period + (amount % quota->period != 0 ? 1 : 0);
    // A quota of 0 rounds to 0 and is ignored.
    if (rounded_up > 0) count = std::min<std::size_t>(count, rounded_up);
  }
  return std::max<std::size_t>(count, 1);
}

std::size_t available_cpus() {
  if (const std::size_t allowed = allowed_cpu_list().size(); allowed > 0) return allowed;
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, which becomes one CPU.
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

std::optional<CpuQuota> cgroup_cpu_quota() {
  for (const auto& directory : cgroup_directories("")) {
    std::string text = read_file(directory + "/cpu.max");
    // The first non-empty file decides: "max" there ends the search with no quota, and v1 is not
    // consulted.
    if (!text.empty()) return parse_cpu_max(text);
  }
  for (const auto& directory : cgroup_directories("cpu")) {
    std::string quota = read_file(directory + "/cpu.cfs_quota_us");
    std::string period = read_file(directory + "/cpu.cfs_period_us");
    if (!quota.empty() && !period.empty()) return parse_cfs_quota(quota, period);
  }
  return std::nullopt;
}

std::variant<std::size_t, WorkerCountError> decide_worker_count() {
  // The string copy supplies the null terminator getenv needs. A variable set to nothing is still
  // present, and is reported as empty.
  if (const char* value = std::getenv(std::string(worker_count_setting).c_str())) {
    return parse_worker_count_setting(value);
  }
  return worker_count_from(available_cpus(), cgroup_cpu_quota());
}

}  // namespace kestrel
