// Linux and other POSIX systems: opening both files, the same-file check on
// what is open, printing a path, and the entry point.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/statfs.h>
#endif

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform.hpp"
#include "posix_decisions.hpp"
#include "posix_holders.hpp"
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

// ---- What the bytes of an open file lie in, asked only when it matters

// /sys/dev/block and /dev, opened once, when first needed. (A static set
// by a call needs the C++ runtime's guard, which a dynamic build would
// link a library for.)
const block_folders& system_block_folders() {
  static block_folders at{};
  static bool opened = false;
  if (!opened) {
    at.sys_block = ::open("/sys/dev/block", O_PATH | O_DIRECTORY | O_CLOEXEC);
    at.dev = ::open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    opened = true;
  }
  return at;
}

// Reads what the bytes of `file`, open as `fd`, lie in: for a file, the
// device its file system is on and what that lies in (nothing, for a file
// system on no block device, such as a tmpfs); for a block device, what
// the device lies in, a loop device asked through `fd` itself.
void read_holders_of(posix_file& file, int fd) {
  using kind = posix_file::kind;
  if (file.type == kind::regular && major(file.device) == 0) {
    file.holders_known = true;
    return;
  }
  const bool device = file.type == kind::block_device;
  read_holders(system_block_folders(), device ? file.rdev : file.device, device ? fd : -1, file);
}

// Whether the open destination `dst` may be the source, as `src` describes
// it; `dst_st` receives what fstat says of it. When it can't be examined,
// that can't be told, which is never taken for "another file". What their
// bytes lie in is read only when the comparison needs it, as when they
// are on two file systems.
bool could_be_source(const source_file& src, int dst, struct stat& dst_st) {
  if (fstat(dst, &dst_st) != 0) return true;
  // Fixed storage: what the bytes lie in takes room that a small stack
  // may not have.
  static posix_file src_file;
  static posix_file dst_file;
  src_file = src.facts;
  dst_file = as_posix_file(dst_st);
  if (holders_matter(src_file, dst_file)) {
    read_holders_of(src_file, fileno(src.stream));
    read_holders_of(dst_file, dst);
  }
  return writes_into_source(src_file, dst_file);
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
  if (dst != nullptr && could_be_source(src, fileno(dst), st)) {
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
  src.facts = as_posix_file(st);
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
  std::FILE* dst = could_be_source(src, fd, st) ? nullptr : fdopen(fd, "wb");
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
