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

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace unref {

#ifdef __linux__
namespace {

// The walk keeps its buffers in fixed storage and calls nothing that
// needs much stack (no printf, no opendir), so that the program still
// starts at a small stack limit. It visits one device at a time, taken
// from the list of those still to visit, never from inside another's
// visit: each buffer is done with before it is filled again. It holds
// one descriptor at a time, each only while it reads.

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

// A file a loop device reads, and the device of its file system to visit.
bool add_file(posix_file& file, holder h, to_visit& next) {
  return add(file, h) && (major(h.device) == 0 || push(next, h.device));
}

// `parts` joined into `out`, or nullptr when they don't fit.
template <std::size_t Size>
const char* join(char (&out)[Size], std::initializer_list<std::string_view> parts) {
  std::size_t at = 0;
  for (const std::string_view part : parts) {
    if (part.size() >= Size - at) return nullptr;
    std::memcpy(out + at, part.data(), part.size());
    at += part.size();
  }
  out[at] = '\0';
  return out;
}

// The path of `name` in folder `dir`, in storage that the next call
// fills again.
const char* in(std::string_view dir, std::string_view name) {
  static char path[PATH_MAX];
  return join(path, {dir, "/", name});
}

// The text of the small file at `path`, without its line feed, in
// `text`; false when it can't be read whole.
template <std::size_t Size>
bool read_text(const char* path, char (&text)[Size]) {
  if (path == nullptr) return false;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, text, Size - 1);
  ::close(fd);
  if (n <= 0 || static_cast<std::size_t>(n) == Size - 1) return false;
  text[n] = '\0';
  if (text[n - 1] == '\n') text[n - 1] = '\0';
  return true;
}

// The device number that the "dev" file at `path` gives ("MAJOR:MINOR").
bool read_dev(const char* path, std::uint64_t& number) {
  char text[32];
  if (!read_text(path, text)) return false;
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

presence look_for(const char* path) {
  if (path == nullptr) return presence::unknown;
  if (faccessat(AT_FDCWD, path, F_OK, 0) == 0) return presence::present;
  return errno == ENOENT ? presence::absent : presence::unknown;
}

// A partition lies on its disk, whose folder holds the partition's.
bool add_disk(std::string_view dir, to_visit& next) {
  std::uint64_t disk = 0;
  return read_dev(in(dir, "../dev"), disk) && push(next, disk);
}

// The names of a folder's entries, read whole before any of them is
// looked at, so that the folder is closed first.
struct entry_names {
  std::array<std::array<char, NAME_MAX + 1>, posix_file::max_holders> names{};
  std::size_t count = 0;
};

bool keep_names(const char* entries, ssize_t size, entry_names& kept) {
  for (ssize_t at = 0; at < size;) {
    const auto* entry =
        reinterpret_cast<const dirent64*>(entries + at);  // NOLINT: the kernel's layout
    at += entry->d_reclen;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (kept.count == kept.names.size()) return false;
    std::memcpy(kept.names[kept.count++].data(), name.data(), name.size() + 1);
  }
  return true;
}

// The devices listed in the folder `list` (a volume's slaves/, a btrfs
// file system's devices/), each an entry that holds a dev file, added to
// `next`; presence::absent when there is no such folder.
presence add_listed(const char* list, to_visit& next) {
  if (list == nullptr) return presence::unknown;
  const int fd = ::open(list, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? presence::absent : presence::unknown;
  static char entries[4096];
  static entry_names kept;
  kept.count = 0;
  ssize_t n = 0;
  bool read = true;
  while (read && (n = getdents64(fd, entries, sizeof entries)) > 0)
    read = keep_names(entries, n, kept);
  ::close(fd);
  if (!read || n != 0) return presence::unknown;
  static char folder[PATH_MAX];
  if (join(folder, {list}) == nullptr) return presence::unknown;
  for (std::size_t i = 0; i < kept.count; ++i) {
    static char dev[NAME_MAX + 8];
    const char* const entry = join(dev, {kept.names[i].data(), "/dev"});
    std::uint64_t under = 0;
    if (entry == nullptr || !read_dev(in(folder, entry), under) || !push(next, under))
      return presence::unknown;
  }
  return presence::present;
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
int open_node(const char* dev, std::string_view dir, std::uint64_t number) {
  static char uevent[512];
  if (!read_text(in(dir, "uevent"), uevent)) return -1;
  const char* const name = node_name(uevent);
  if (name == nullptr) return -1;
  const char* const path = in(dev, name);
  if (path == nullptr) return -1;
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_rdev) == number)
    return fd;
  ::close(fd);
  return -1;
}

// Whether a loop device has a file, by its size: one let go of has none.
// (A loop device is one of major 7, LOOP_MAJOR; its partitions are not.)
constexpr unsigned loop_major = 7;

presence sized(std::string_view dir) {
  char text[32];
  if (!read_text(in(dir, "size"), text)) return presence::unknown;
  return std::strcmp(text, "0") == 0 ? presence::absent : presence::present;
}

// A loop device's file by the name /sys gives it, for anyone: the name is
// made from the open file each time it is read, so it follows renames and
// ends in "(deleted)" once that name is gone. The file it opens, which a
// loop device can read (not a link left in its place), is taken by its
// device and inode, once the name read again is seen unchanged.
bool add_named_file(std::string_view dir, posix_file& file, to_visit& next) {
  static char name[PATH_MAX + 16];
  static char again[PATH_MAX + 16];
  if (!read_text(in(dir, "loop/backing_file"), name)) return false;
  if (std::string_view(name).ends_with(" (deleted)")) return false;
  const int fd = ::open(name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool seen = fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
  ::close(fd);
  if (!seen || !read_text(in(dir, "loop/backing_file"), again) || std::strcmp(name, again) != 0)
    return false;
  return add_file(
      file, {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}, next);
}

// A loop device lies over its file: that file by the device and inode the
// loop device reports for it, whatever its names are now, and what the
// file's own file system lies in. Only a loop device with a file has a
// loop/ folder, and a size: a loop device whose two answers disagree
// can't be told.
bool add_loop_file(const system_folders& at, std::string_view dir, std::uint64_t number, int own,
                   posix_file& file, to_visit& next) {
  const presence bound = look_for(in(dir, "loop"));
  if (bound == presence::unknown) return false;
  if (bound == presence::absent) return sized(dir) == presence::absent;
  const int node = own >= 0 ? own : open_node(at.dev, dir, number);
  if (node < 0) return add_named_file(dir, file, next);
  loop_info64 info{};
  const bool told = ioctl(node, LOOP_GET_STATUS64, &info) == 0;
  const int error = errno;
  if (node != own) ::close(node);
  if (!told) return error == ENXIO && sized(dir) == presence::absent;  // let go of since
  return add_file(file, {info.lo_device, info.lo_inode}, next);
}

bool visit(const system_folders& at, std::uint64_t number, int own, posix_file& file,
           to_visit& next) {
  char name[32];
  char* end = std::to_chars(name, name + 12, major(number)).ptr;
  *end++ = ':';
  end = std::to_chars(end, name + sizeof name - 1, minor(number)).ptr;
  *end = '\0';
  static char dir[PATH_MAX];
  if (join(dir, {at.sys, "/dev/block/", name}) == nullptr) return false;
  // The entry is looked for first: in a folder that isn't there, every
  // name looked for would be missing. A partition has a partition file;
  // a volume lists the devices under it in slaves/. Only the loop
  // driver's own devices can have a file.
  if (look_for(dir) != presence::present) return false;
  const presence partition = look_for(in(dir, "partition"));
  if (partition == presence::present) return add_disk(dir, next);
  if (partition == presence::unknown || add_listed(in(dir, "slaves"), next) == presence::unknown)
    return false;
  return major(number) != loop_major || add_loop_file(at, dir, number, own, file, next);
}

// Visits every device still to visit, and what each lies in; `own` is a
// descriptor open on device `number`, or -1.
bool walk(const system_folders& at, to_visit& next, std::uint64_t number, int own,
          posix_file& file) {
  while (next.count > 0) {
    const holder device{next.numbers[--next.count], 0};
    if (holds(file, device)) continue;
    if (!add(file, device) ||
        !visit(at, device.device, device.device == number ? own : -1, file, next))
      return false;
  }
  return true;
}

// Drivers that keep a device's bytes on hardware, by the name
// /proc/devices gives them; any other (loop, device-mapper, md, nbd,
// blkext, zram, ...) may keep them in a file.
bool on_hardware(std::string_view driver) {
  constexpr std::array<std::string_view, 5> drivers = {"sd", "sr", "virtblk", "mmc", "xvd"};
  return std::ranges::find(drivers, driver) != drivers.end();
}

// Whether block devices of major number `major_number` are driven by a
// driver that keeps their bytes on hardware, as /proc/devices lists it.
bool driven_by_hardware(const char* proc, unsigned major_number) {
  static char list[8192];
  if (!read_text(in(proc, "devices"), list)) return false;
  const char* const block = std::strstr(list, "\nBlock devices:\n");
  if (block == nullptr) return false;
  const char* const end = list + std::strlen(list);
  for (const char* line = block + 16; line < end;) {
    const char* const stop = std::find(line, end, '\n');
    while (line < stop && *line == ' ') ++line;
    unsigned n = 0;
    const auto [rest, bad] = std::from_chars(line, stop, n);
    if (bad == std::errc{} && n == major_number && rest < stop && *rest == ' ')
      return on_hardware(std::string_view(rest + 1, static_cast<std::size_t>(stop - rest - 1)));
    line = stop + 1;
  }
  return false;
}

}  // namespace

void read_holders(const system_folders& at, std::uint64_t number, int own, posix_file& file) {
  to_visit next;
  push(next, number);
  file.holders_known = walk(at, next, number, own, file);
  file.in_no_file = !file.holders_known && driven_by_hardware(at.proc, major(number));
}

void read_btrfs_holders(const system_folders& at, const unsigned char (&fsid)[16],
                        posix_file& file) {
  char id[40];
  char* out = id;
  for (std::size_t i = 0; i < sizeof fsid; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    *out++ = "0123456789abcdef"[fsid[i] >> 4];
    *out++ = "0123456789abcdef"[fsid[i] & 15];
  }
  *out = '\0';
  static char devices[PATH_MAX];
  to_visit next;
  file.holders_known = add_listed(join(devices, {at.sys, "/fs/btrfs/", id, "/devices"}), next) ==
                           presence::present &&
                       walk(at, next, 0, -1, file);
}
#else
// Elsewhere than on Linux nothing tells what a device lies in.
void read_holders(const system_folders& /*at*/, std::uint64_t /*number*/, int /*own*/,
                  posix_file& file) {
  file.holders_known = false;
}

void read_btrfs_holders(const system_folders& /*at*/, const unsigned char (&/*fsid*/)[16],
                        posix_file& file) {
  file.holders_known = false;
}
#endif

}  // namespace unref
