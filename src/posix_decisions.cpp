#include "posix_decisions.hpp"

#include <charconv>
#include <climits>

namespace unref {
namespace {

using kind = posix_file::kind;

// Whether `what` is among the things the bytes of `file` lie in.
bool lies_in(const posix_file& file, const posix_file& what) {
  for (std::size_t i = 0; i < file.holder_count; ++i) {
    const holder& h = file.holders[i];
    if (what.type == kind::block_device && h.inode == 0 && h.device == what.rdev) return true;
    if (what.type == kind::regular && h.inode != 0 && h.device == what.device &&
        h.inode == what.inode)
      return true;
  }
  return false;
}

bool may_hold_bytes(const posix_file& file) {
  return file.type == kind::regular || file.type == kind::block_device;
}

// N of a name that ends in a descriptor's number, as the kernel writes
// it (no sign, no leading zero), or -1.
int number(std::string_view digits) {
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return -1;
  long long n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
    if (n > INT_MAX) return -1;
  }
  return static_cast<int>(n);
}

// Takes `name` and the '/' after it off the front of `path`, if they are there.
bool take(std::string_view& path, std::string_view name) {
  if (!path.starts_with(name) || path.substr(name.size(), 1) != "/") return false;
  path.remove_prefix(name.size() + 1);
  return true;
}

}  // namespace

bool holders_matter(const posix_file& src, const posix_file& dst) {
  if (!may_hold_bytes(src) || !may_hold_bytes(dst)) return false;
  return src.type == kind::block_device || dst.type == kind::block_device ||
         src.device != dst.device;
}

bool writes_into_source(const posix_file& src, const posix_file& dst) {
  if (src.type == kind::block_device && dst.type == kind::block_device) return true;
  if (holders_matter(src, dst) && (!src.holders_known || !dst.holders_known)) return true;
  if (lies_in(src, dst) || lies_in(dst, src)) return true;
  switch (src.type) {
    case kind::regular:
    case kind::fifo:
      return src.device == dst.device && src.inode == dst.inode;
    case kind::block_device:
    case kind::char_device:
    case kind::other:
      return false;
  }
  return true;
}

int named_descriptor(std::string_view path) {
  if (path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (const std::string_view folder : {"/dev/fd/", "/proc/self/fd/"})
    if (path.starts_with(folder)) return number(path.substr(folder.size()));
  return -1;
}

int proc_descriptor(std::string_view resolved, std::int64_t pid) {
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, pid);
  if (error != std::errc{}) return -1;
  const std::string_view id(digits, static_cast<std::size_t>(end - digits));
  if (!take(resolved, "") || !take(resolved, "proc") || !take(resolved, id)) return -1;
  if (take(resolved, "task") && !take(resolved, id)) return -1;  // another thread's
  return take(resolved, "fd") ? number(resolved) : -1;
}

}  // namespace unref
