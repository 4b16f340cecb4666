// Linux and other POSIX systems: opening both files, the same-file check on
// what is open, printing a path, and the entry point.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <sys/statfs.h>
#endif

#include <dirent.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform.hpp"
#include "posix_decisions.hpp"
#include "tricks.hpp"

namespace unref {
namespace {

posix_file::kind kind_of(mode_t mode) {
  using kind = posix_file::kind;
  if (S_ISREG(mode)) return kind::regular;
  if (S_ISFIFO(mode)) return kind::fifo;
  if (S_ISBLK(mode)) return kind::block_device;
  if (S_ISCHR(mode)) return kind::char_device;
  return kind::other;
}

posix_file as_posix_file(const struct stat& st) {
  posix_file file;
  file.type = kind_of(st.st_mode);
  file.device = static_cast<std::uint64_t>(st.st_dev);
  file.inode = static_cast<std::uint64_t>(st.st_ino);
  file.rdev = static_cast<std::uint64_t>(st.st_rdev);
  return file;
}

void add_holder(posix_file& file, holder h) {
  if (file.holder_count == posix_file::max_holders) {
    file.holders_known = false;
    return;
  }
  file.holders[file.holder_count++] = h;
}

#ifdef __linux__
// The walk through /sys below keeps every buffer in fixed storage and
// calls nothing that needs much stack (no printf, no opendir), so that the
// program still starts at a small stack limit; each buffer is used only
// until the next call that fills it.

// The text of a small file of /sys, without its line feed, in `text`;
// false when it can't be read.
template <std::size_t Size>
bool read_sys(const char* path, char (&text)[Size]) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, text, Size - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  if (text[n - 1] == '\n') text[n - 1] = '\0';
  return true;
}

// The device number that the "dev" file at `path` gives ("MAJOR:MINOR").
bool read_dev(const char* path, dev_t& number) {
  char text[32];
  if (!read_sys(path, text)) return false;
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

// The path of `what`, then `name`, in the /sys folder of block device
// `number`.
const char* sys_path(dev_t number, std::string_view what, std::string_view name = {}) {
  static char path[64 + NAME_MAX];
  char* at = path;
  const auto put = [&at](std::string_view text) {
    if (text.empty()) return;  // its data may be null, which memcpy may not take
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  put("/sys/dev/block/");
  at = std::to_chars(at, path + 32, major(number)).ptr;
  put(":");
  at = std::to_chars(at, path + 48, minor(number)).ptr;
  put("/");
  put(what);
  put(name.substr(0, NAME_MAX));
  *at = '\0';
  return path;
}

void add_holders_of_file(posix_file& file, const char* path, int depth);
void add_holders_of_device(posix_file& file, dev_t number, bool itself, bool loop_told, int depth);

// Adds the devices under block device `number` (its slaves/) to file's
// holders, and what they lie in.
void add_slaves(posix_file& file, dev_t number, int depth) {
  const int dir = ::open(sys_path(number, "slaves"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  static char entries[4096];
  for (ssize_t n = 0; (n = getdents64(dir, entries, sizeof entries)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* entry =
          reinterpret_cast<const dirent64*>(entries + at);  // NOLINT: the kernel's layout
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      static char slave[NAME_MAX + 8];
      std::memcpy(slave, name.data(), name.size());
      std::memcpy(slave + name.size(), "/dev", 5);
      dev_t under = 0;
      if (read_dev(sys_path(number, "slaves/", slave), under))
        add_holders_of_device(file, under, true, false, depth + 1);
      else
        file.holders_known = false;
    }
  }
  ::close(dir);
}

// Adds what the bytes of block device `number` lie in to file's holders,
// the device itself first where `itself`, as /sys/dev/block tells: a
// partition's disk, the devices under a volume (its slaves), the file
// behind a loop device (unless `loop_told`, when the device named it
// itself), and what those lie in. What can't be read is unknown.
void add_holders_of_device(posix_file& file, dev_t number, bool itself, bool loop_told, int depth) {
  if (depth > 8) {
    file.holders_known = false;
    return;
  }
  if (itself) add_holder(file, {static_cast<std::uint64_t>(number), 0});
  dev_t under = 0;
  if (access(sys_path(number, "partition"), F_OK) == 0) {
    if (read_dev(sys_path(number, "../dev"), under))
      add_holders_of_device(file, under, true, false, depth + 1);
    else
      file.holders_known = false;
  }
  add_slaves(file, number, depth);
  static char backing[PATH_MAX];
  if (!loop_told && read_sys(sys_path(number, "loop/backing_file"), backing))
    add_holders_of_file(file, backing, depth + 1);
}

// Adds the file (device, inode), and what its bytes lie in, to file's
// holders.
void add_file(posix_file& file, std::uint64_t device, std::uint64_t inode, int depth) {
  add_holder(file, {device, inode});
  if (major(device) != 0)
    add_holders_of_device(file, static_cast<dev_t>(device), true, false, depth);
}

// The same for the file at `path`.
void add_holders_of_file(posix_file& file, const char* path, int depth) {
  struct stat st {};
  if (stat(path, &st) != 0) {  // gone, or renamed, since the loop device took it
    file.holders_known = false;
    return;
  }
  add_file(file, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
           depth);
}
#endif

// What fstat says of the open file `fd`, and what its bytes lie in: for a
// file, the device its file system is on and what that lies in; for a
// block device, what it lies in, a loop device's file by the device's own
// word. Elsewhere than on Linux nothing is seen under a file.
void describe(int fd, const struct stat& st, posix_file& file) {
  file = as_posix_file(st);
#ifdef __linux__
  static int sys_there = -1;  // not yet asked
  if (sys_there < 0) sys_there = access("/sys/dev/block", F_OK) == 0 ? 1 : 0;
  if (sys_there == 0) {  // no /sys: nothing can be told
    file.holders_known = false;
    return;
  }
  if (file.type == posix_file::kind::regular && major(st.st_dev) != 0) {
    // The source and the destination are mostly on one file system: what
    // holds it is read once.
    static posix_file last{};
    static dev_t last_device = 0;
    if (last_device != st.st_dev) {
      last = {};
      if (access(sys_path(st.st_dev, ""), F_OK) == 0)
        add_holders_of_device(last, st.st_dev, true, false, 0);
      last_device = st.st_dev;
    }
    file.holders = last.holders;
    file.holder_count = last.holder_count;
    file.holders_known = last.holders_known;
  }
  if (file.type == posix_file::kind::block_device) {
    bool told = false;
    if (major(st.st_rdev) == LOOP_MAJOR) {
      loop_info64 info{};
      told = ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
      if (told) {
        add_file(file, info.lo_device, info.lo_inode, 1);
      } else if (errno != ENXIO) {  // ENXIO: a loop device with no file behind it
        file.holders_known = false;
      }
    }
    add_holders_of_device(file, st.st_rdev, false, told, 0);
  }
#else
  (void)fd;
#endif
}

// Whether `path` may name what writing would read back from `file`: true
// when it does, and also when that can't be told, which is never taken
// for "another file". A path that doesn't exist, or has a part that isn't
// a folder, names nothing yet: its open fails, or creates a new file.
bool could_name(const char* path, const posix_file& file) {
  struct stat st {};
  if (stat(path, &st) != 0) return errno != ENOENT && errno != ENOTDIR;
  return writes_into_source(file, as_posix_file(st));
}

// Whether the open destination `dst` may be the source, as `src` describes
// it; `dst_st` receives what fstat says of it. When it can't be examined,
// that can't be told, which is never taken for "another file".
bool could_be_source(const posix_file& src, int dst, struct stat& dst_st) {
  if (fstat(dst, &dst_st) != 0) return true;
  posix_file dst_file;
  describe(dst, dst_st, dst_file);
  return writes_into_source(src, dst_file);
}

#ifdef __linux__
// The descriptor of this process that `path` names through /proc/PID/fd/N
// on a proc file system (PID this process's), however symbolic links
// (/dev/stdout, /dev/fd, a link of the user's), "." and ".." lead there:
// the path is followed as the kernel would look it up, each link read on
// the way, up to its last name, which is not looked up. -1 for any other
// path, another process's descriptors among them, and for one that can't
// be followed: its open then decides.
int resolved_descriptor(const char* path) {
  static char done[PATH_MAX];      // the folders resolved so far, from "/"
  static char rest[2 * PATH_MAX];  // what is left to look up
  static char target[PATH_MAX];
  // Asked for once, for both paths. (A static set by a call needs the C++
  // runtime's guard, which a dynamic build would link a library for.)
  static char cwd[PATH_MAX];
  static pid_t pid = 0;
  if (pid == 0) pid = getpid();
  std::size_t done_len = 0;
  if (path[0] != '/') {
    if (cwd[0] == '\0' && getcwd(cwd, sizeof cwd) == nullptr) return -1;
    done_len = std::strlen(cwd);
    std::memcpy(done, cwd, done_len);
    if (done_len == 1) done_len = 0;  // "/"
  }
  std::size_t at = std::strlen(path);
  if (at >= sizeof rest) return -1;
  std::memcpy(rest, path, at + 1);
  at = 0;
  for (int links = 0;;) {
    while (rest[at] == '/') ++at;
    if (rest[at] == '\0') return -1;  // a folder's name
    const char* const name = rest + at;
    const std::size_t len = std::strcspn(name, "/");
    at += len;
    const bool last = rest[at] == '\0';
    if (len == 1 && name[0] == '.') continue;
    if (len == 2 && name[0] == '.' && name[1] == '.') {
      while (done_len > 0 && done[--done_len] != '/') {
      }
      continue;
    }
    if (done_len + 1 + len >= sizeof done) return -1;
    done[done_len] = '/';
    std::memcpy(done + done_len + 1, name, len);
    done[done_len + 1 + len] = '\0';
    if (last) {
      const int n = proc_descriptor({done, done_len + 1 + len}, pid);
      done[done_len] = '\0';
      struct statfs fs {};
      if (n >= 0) return statfs(done, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC ? n : -1;
      done[done_len] = '/';
    }
    struct stat st {};
    if (lstat(done, &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      const ssize_t n = readlink(done, target, sizeof target);
      const std::size_t tail = std::strlen(rest + at);
      if (++links > 40 || n <= 0 || static_cast<std::size_t>(n) + tail >= sizeof rest) return -1;
      std::memmove(rest + n, rest + at, tail + 1);
      std::memcpy(rest, target, static_cast<std::size_t>(n));
      at = 0;
      if (target[0] == '/') done_len = 0;  // else it goes on from the link's folder
      continue;
    }
    if (last || !S_ISDIR(st.st_mode)) return -1;
    done_len += 1 + len;
  }
}
#else
int resolved_descriptor(const char* /*path*/) { return -1; }
#endif

// The descriptor `path` names, by its text (the names of the standard
// streams and of /dev/fd/N, on any system) or by what it resolves to.
int given_descriptor(const char* path) {
  const int named = named_descriptor(path);
  return named >= 0 ? named : resolved_descriptor(path);
}

// A stream on a copy of the descriptor `fd` that the program was given,
// which shares its offset and its mode (append, for one): the stream as
// it stands, never reopened from its start. nullptr when `fd` isn't open
// for `access` (O_RDONLY or O_WRONLY); a descriptor open with O_PATH is
// open for neither.
std::FILE* given_stream(int fd, int access, const char* mode) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || ((flags & O_ACCMODE) != O_RDWR && (flags & O_ACCMODE) != access)) return nullptr;
#ifdef O_PATH
  if ((flags & O_PATH) != 0) return nullptr;
#endif
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return nullptr;
  std::FILE* stream = fdopen(copy, mode);
  if (stream == nullptr) ::close(copy);
  return stream;
}

// A descriptor the program was given as the destination is written where
// it stands, after the same comparison with the source, and never
// emptied. (The source's own descriptor, opened here for reading only, is
// not open for writing.)
std::FILE* open_given_destination(const source_file& src, int given) {
  std::FILE* dst = given_stream(given, O_WRONLY, "wb");
  struct stat st {};
  if (dst != nullptr && could_be_source(src.facts, fileno(dst), st)) {
    std::fclose(dst);
    return nullptr;
  }
  return dst;
}

}  // namespace

// Opening a FIFO to read waits for a writer, so a FIFO named twice is
// refused before the source is opened, whether or not a writer is there:
// that alone asks of the path before the open. What is open is examined
// once, and what that says is kept for the comparison with the
// destination. A folder opens for reading here, yet can never be read: it
// is refused as it is on Windows, before the destination is created.
failure open_source(const arg_char* path, const arg_char* dst_path, source_file& src) {
  const int given = given_descriptor(path);
  if (given < 0) {
    struct stat before {};
    if (stat(path, &before) != 0) return failure::open_source;
    if (S_ISFIFO(before.st_mode) && could_name(dst_path, as_posix_file(before)))
      return failure::open_destination;
  }
  std::FILE* stream = given >= 0 ? given_stream(given, O_RDONLY, "rb") : std::fopen(path, "rb");
  if (stream == nullptr) return failure::open_source;
  struct stat st {};
  if (fstat(fileno(stream), &st) != 0 || S_ISDIR(st.st_mode)) {
    std::fclose(stream);
    return failure::open_source;
  }
  src.stream = stream;
  describe(fileno(stream), st, src.facts);
  return failure::none;
}

// The file is opened once, created as fopen would create it but not
// emptied, and what is open is compared with the source: whatever the path
// names a moment before or after, the file compared is the file emptied.
// Emptying comes last, after the stream is made, so that a destination
// refused with status 3 keeps its bytes. Only a regular file that holds
// something is emptied; a FIFO, device or terminal is written as it is. A
// new or empty file is not truncated: ext4 takes a file truncated to
// nothing for one being replaced, and writes it out at its close
// (bench/tricks.md: no_truncate_empty).
std::FILE* open_destination(const source_file& src, const arg_char* path) {
  const int given = given_descriptor(path);
  if (given >= 0) return open_given_destination(src, given);
  const int fd = ::open(path, O_WRONLY | O_CREAT, 0666);
  if (fd < 0) return nullptr;
  struct stat st {};
  std::FILE* dst = could_be_source(src.facts, fd, st) ? nullptr : fdopen(fd, "wb");
  if (dst == nullptr) {
    ::close(fd);
    return nullptr;
  }
  const bool holds_bytes = !trick::no_truncate_empty || st.st_size != 0;
  if (S_ISREG(st.st_mode) && holds_bytes && ftruncate(fd, 0) != 0) {
    std::fclose(dst);
    return nullptr;
  }
  return dst;
}

void put_path(const arg_char* path) { std::fputs(path, stdout); }

}  // namespace unref

int main(int argc, char** argv) {
  // A reader that goes away, or a file size limit reached, makes a write
  // fail like any other, reported with status 5, instead of ending the
  // program with a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  return unref::run(argc, argv);
}
