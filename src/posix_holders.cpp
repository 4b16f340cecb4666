#include "posix_holders.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#ifdef __linux__
#include <dirent.h>
#include <linux/loop.h>
#endif

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <string_view>

namespace unref {

#ifdef __linux__
namespace {

// The walk keeps its buffers in fixed storage and calls nothing that
// needs much stack (no printf, no opendir), so that the program still
// starts at a small stack limit. It visits one device at a time, taken
// from the list of those still to visit, never from inside another's
// visit: each buffer is done with before it is filled again.

// The devices still to visit. A file has no more holders than fit here,
// so more to visit than that is more than can be known.
struct to_visit {
  std::array<std::uint64_t, posix_file::max_holders> numbers{};
  std::size_t count = 0;
};

bool push(to_visit& next, std::uint64_t number) {
  if (next.count == next.numbers.size()) return false;
  next.numbers[next.count++] = number;
  return true;
}

bool holds(const posix_file& file, holder h) {
  for (std::size_t i = 0; i < file.holder_count; ++i)
    if (file.holders[i].device == h.device && file.holders[i].inode == h.inode) return true;
  return false;
}

bool add(posix_file& file, holder h) {
  if (holds(file, h)) return true;
  if (file.holder_count == posix_file::max_holders) return false;
  file.holders[file.holder_count++] = h;
  return true;
}

// The text of the small file `name` in folder `dir`, without its line
// feed, in `text`; false when it can't be read whole.
template <std::size_t Size>
bool read_text(int dir, const char* name, char (&text)[Size]) {
  const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, text, Size - 1);
  ::close(fd);
  if (n <= 0 || static_cast<std::size_t>(n) == Size - 1) return false;
  text[n] = '\0';
  if (text[n - 1] == '\n') text[n - 1] = '\0';
  return true;
}

// The device number that the "dev" file `name` in `dir` gives ("MAJOR:MINOR").
bool read_dev(int dir, const char* name, std::uint64_t& number) {
  char text[32];
  if (!read_text(dir, name, text)) return false;
  const char* const end = text + std::strlen(text);
  unsigned major_number = 0;
  unsigned minor_number = 0;
  const auto [colon, bad_major] = std::from_chars(text, end, major_number);
  if (bad_major != std::errc{} || colon == end || *colon != ':') return false;
  const auto [rest, bad_minor] = std::from_chars(colon + 1, end, minor_number);
  if (bad_minor != std::errc{} || rest != end) return false;
  number = makedev(major_number, minor_number);
  return true;
}

enum class presence { absent, present, unknown };

presence look_for(int dir, const char* name) {
  if (faccessat(dir, name, F_OK, 0) == 0) return presence::present;
  return errno == ENOENT ? presence::absent : presence::unknown;
}

// A partition lies on its disk, whose folder holds the partition's.
bool add_disk(int dir, to_visit& next) {
  const presence partition = look_for(dir, "partition");
  if (partition != presence::present) return partition == presence::absent;
  std::uint64_t disk = 0;
  return read_dev(dir, "../dev", disk) && push(next, disk);
}

bool add_entries(int slaves, const char* entries, ssize_t size, to_visit& next) {
  for (ssize_t at = 0; at < size;) {
    const auto* entry =
        reinterpret_cast<const dirent64*>(entries + at);  // NOLINT: the kernel's layout
    at += entry->d_reclen;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    static char dev[NAME_MAX + 8];
    std::memcpy(dev, name.data(), name.size());
    std::memcpy(dev + name.size(), "/dev", 5);
    std::uint64_t under = 0;
    if (!read_dev(slaves, dev, under) || !push(next, under)) return false;
  }
  return true;
}

// A volume lies on the devices under it, each an entry of its slaves/.
bool add_slaves(int dir, to_visit& next) {
  const int slaves = openat(dir, "slaves", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (slaves < 0) return errno == ENOENT;
  static char entries[4096];
  ssize_t n = 0;
  bool read = true;
  while (read && (n = getdents64(slaves, entries, sizeof entries)) > 0)
    read = add_entries(slaves, entries, n, next);
  ::close(slaves);
  return read && n == 0;
}

// The name that the device's uevent gives its node (DEVNAME=), or nullptr.
const char* node_name(char* uevent) {
  for (char* line = uevent; line != nullptr;) {
    char* const end = std::strchr(line, '\n');
    if (end != nullptr) *end = '\0';
    if (std::strncmp(line, "DEVNAME=", 8) == 0) return line[8] != '\0' ? line + 8 : nullptr;
    line = end != nullptr ? end + 1 : nullptr;
  }
  return nullptr;
}

// The node of block device `number` in `dev`, opened to ask it, once it
// is seen to be that very device; -1 when there is no such node or it
// can't be opened (a user without access to it, say).
int open_node(int dev, int dir, std::uint64_t number) {
  static char uevent[512];
  if (!read_text(dir, "uevent", uevent)) return -1;
  const char* const name = node_name(uevent);
  if (name == nullptr) return -1;
  const int fd = openat(dev, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_rdev) == number)
    return fd;
  ::close(fd);
  return -1;
}

// A loop device lies over its file: that file by the device and inode the
// loop device reports for it, whatever its names are now, and what the
// file's own file system lies in. Only a loop device with a file has a
// loop/ folder.
bool add_loop_file(const block_folders& at, int dir, std::uint64_t number, int own,
                   posix_file& file, to_visit& next) {
  const presence bound = look_for(dir, "loop");
  if (bound != presence::present) return bound == presence::absent;
  const int node = own >= 0 ? own : open_node(at.dev, dir, number);
  if (node < 0) return false;
  loop_info64 info{};
  const bool told = ioctl(node, LOOP_GET_STATUS64, &info) == 0;
  const int error = errno;
  if (node != own) ::close(node);
  if (!told) return error == ENXIO;  // its file was let go of since
  if (!add(file, {info.lo_device, info.lo_inode})) return false;
  return major(info.lo_device) == 0 || push(next, info.lo_device);
}

bool visit(const block_folders& at, std::uint64_t number, int own, posix_file& file,
           to_visit& next) {
  char name[32];
  char* end = std::to_chars(name, name + 12, major(number)).ptr;
  *end++ = ':';
  end = std::to_chars(end, name + sizeof name - 1, minor(number)).ptr;
  *end = '\0';
  const int dir = openat(at.sys_block, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool read = add_disk(dir, next) && add_slaves(dir, next) &&
                    add_loop_file(at, dir, number, own, file, next);
  ::close(dir);
  return read;
}

}  // namespace

void read_holders(const block_folders& at, std::uint64_t number, int own, posix_file& file) {
  to_visit next;
  push(next, number);
  bool known = true;
  while (known && next.count > 0) {
    const holder device{next.numbers[--next.count], 0};
    if (holds(file, device)) continue;
    known = add(file, device) &&
            visit(at, device.device, device.device == number ? own : -1, file, next);
  }
  file.holders_known = known;
}
#else
// Elsewhere than on Linux nothing tells what a device lies in.
void read_holders(const block_folders& /*at*/, std::uint64_t /*number*/, int /*own*/,
                  posix_file& file) {
  file.holders_known = false;
}
#endif

}  // namespace unref
