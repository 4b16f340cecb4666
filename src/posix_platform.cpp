// Linux and other POSIX systems: opening both files by the route the
// kernel resolves, the same-file check on what is open, printing a path,
// and the entry point.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#endif

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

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

// A file system on no block device: one that keeps its bytes in memory,
// or is a documented limit, lies in nothing; btrfs lies on the devices it
// lists; any other stays unknown.
void read_anonymous(posix_file& file, int fd) {
#ifdef __linux__
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) return;
  switch (anonymous_kind(static_cast<std::uint32_t>(fs.f_type))) {
    case anonymous_fs::in_memory:
    case anonymous_fs::limit:
      file.holders_known = true;
      return;
    case anonymous_fs::btrfs: {
      btrfs_ioctl_fs_info_args info{};
      if (ioctl(fd, BTRFS_IOC_FS_INFO, &info) == 0)
        read_btrfs_holders(system_folders{}, info.fsid, file);
      return;
    }
    case anonymous_fs::unknown:
      return;
  }
#else
  (void)file;
  (void)fd;
#endif
}

// Reads what the bytes of `file`, open as `fd`, lie in: for a file, what
// its file system lies in; for a block device, what the device lies in, a
// loop device asked through `fd` itself.
void read_holders_of(posix_file& file, int fd) {
  using kind = posix_file::kind;
  if (file.type == kind::regular && major(file.device) == 0) {
    read_anonymous(file, fd);
    return;
  }
  const bool device = file.type == kind::block_device;
  read_holders(system_folders{}, device ? file.rdev : file.device, device ? fd : -1, file);
}

// Whether the open destination `dst`, which fstat described as `dst_st`,
// may be the source: what their bytes lie in is read only when the
// comparison needs it, as when they are on two file systems.
bool could_be_source(const source_file& src, int dst, const struct stat& dst_st) {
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

// ---- The route a name takes

// Where a name leads: one of this process's own descriptors, or a last
// name to open from the folder that holds it.
struct route {
  int descriptor = -1;          // this process's descriptor that the name is, or -1
  int folder = AT_FDCWD;        // else the folder the last name is looked up in
  const char* name = nullptr;   // the rest of the name, in the walk's storage
  bool kernel_follows = false;  // a link of /proc that the open follows itself
};

void close_folder(int folder) {
  if (folder != AT_FDCWD) ::close(folder);
}

constexpr int most_links = 40;  // the kernel's MAXSYMLINKS

// What a symbolic link in a folder is to the walk.
enum class link_kind {
  text,        // a link of its text, followed by its text
  descriptor,  // this process's own descriptor, which the name is
  proc,        // another link of /proc (self, another process's descriptor)
  unknown,     // what the folder is can't be told
};

#ifdef __linux__
// Whether a folder of a proc file system is this process's own
// descriptor folder, whatever mount of proc or PID namespace shows it:
// the entry named after a file made here, which no other process holds,
// leads to that very file only there. (A memfd: one descriptor, where a
// pipe takes two.) Where that entry is missing, the entry of the folder's
// own descriptor tells: there in our own folder, it contradicts the
// missing one, and the folder can't be told.
bool leads_to(int folder, int fd, const struct stat& st, int& error) {
  char name[16];
  *std::to_chars(name, name + sizeof name - 1, fd).ptr = '\0';
  struct stat there {};
  const bool found = fstatat(folder, name, &there, 0) == 0;
  error = found ? 0 : errno;
  return found && there.st_dev == st.st_dev && there.st_ino == st.st_ino;
}

link_kind in_proc_folder(int folder) {
  const int made = memfd_create("unref", MFD_CLOEXEC);
  if (made < 0) return link_kind::unknown;
  struct stat st {};
  int error = 0;
  const bool seen = fstat(made, &st) == 0;
  const bool same = seen && leads_to(folder, made, st, error);
  ::close(made);
  if (!seen || (error != 0 && error != ENOENT)) return link_kind::unknown;
  if (same) return link_kind::descriptor;
  if (error == 0) return link_kind::proc;
  struct stat self {};
  if (fstat(folder, &self) != 0) return link_kind::unknown;
  const bool ours = leads_to(folder, folder, self, error);
  return ours || (error != 0 && error != ENOENT) ? link_kind::unknown : link_kind::proc;
}

link_kind link_in(int folder) {
  struct statfs fs {};
  if ((folder == AT_FDCWD ? statfs(".", &fs) : fstatfs(folder, &fs)) != 0)
    return link_kind::unknown;
  return fs.f_type == PROC_SUPER_MAGIC ? in_proc_folder(folder) : link_kind::text;
}
#else
link_kind link_in(int /*folder*/) { return link_kind::text; }
#endif

// Cuts a link's path into its folder, left in `text` (nullptr when it has
// none: the link is in the folder the walk is in), and its last name.
struct parts {
  const char* folder;
  const char* last;
};

parts split(char* text) {
  char* const slash = std::strrchr(text, '/');
  if (slash == nullptr) return {nullptr, text};
  const char* const last = slash + 1;
  if (slash == text) return {"/", last};
  *slash = '\0';
  return {text, last};
}

// Moves the walk into `part`, which the kernel resolves, from `folder`.
bool enter(int& folder, const char* part) {
  const int next = openat(folder, part, O_PATH | O_DIRECTORY | O_CLOEXEC);
  close_folder(folder);
  folder = next;
  return next >= 0;
}

// Puts the text of link `name` in `folder` into `text`, which may hold
// `name` itself.
bool read_link(int folder, const char* name, char (&text)[PATH_MAX]) {
  static char target[PATH_MAX];
  const ssize_t n = readlinkat(folder, name, target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) return false;
  std::memcpy(text, target, static_cast<std::size_t>(n));
  text[n] = '\0';
  return true;
}

// Follows `path` as the kernel does, into `r`: the kernel resolves every
// folder of it, the last name is looked at without following it, and a
// symbolic link there is followed by its text from the folder that holds
// it, link after link, so that no name is ever longer than one link's
// text. A link of a proc file system is the kernel's to resolve: this
// process's own descriptor where the folder is its descriptor folder,
// else the open follows it. false where that can't be done: a call that
// fails, more links than the kernel follows, or a proc folder that can't
// be told.
bool walk(const char* path, route& r) {
  static char text[PATH_MAX];
  const std::size_t size = std::strlen(path);
  if (size == 0 || size >= sizeof text) return false;  // the kernel's own refusal
  std::memcpy(text, path, size + 1);
  int folder = AT_FDCWD;
  for (int links = 0;; ++links) {
    struct stat st {};
    const bool named = fstatat(folder, text, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!named || !S_ISLNK(st.st_mode)) {
      r = {-1, folder, text, false};
      if (named || errno == ENOENT) return true;  // ENOENT: names nothing yet
      close_folder(folder);
      return false;
    }
    const parts p = split(text);
    if (p.folder != nullptr && !enter(folder, p.folder)) return false;
    switch (link_in(folder)) {
      case link_kind::descriptor:
        close_folder(folder);
        r = {descriptor_number(p.last), AT_FDCWD, nullptr, false};
        return r.descriptor >= 0;
      case link_kind::proc:
        r = {-1, folder, p.last, true};
        return true;
      case link_kind::unknown:
        close_folder(folder);
        return false;
      case link_kind::text:
        break;
    }
    if (links == most_links || !read_link(folder, p.last, text)) {
      close_folder(folder);
      return false;
    }
  }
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

// Opens where `r` leads, for `access` (O_RDONLY or O_WRONLY), with
// `create` (0 or O_CREAT). The last name is never followed but where the
// walk left a link of /proc to the kernel: one swapped for a link since
// the walk looked fails to open.
std::FILE* open_route(const route& r, int access, int create, const char* mode) {
  if (r.descriptor >= 0) return given_stream(r.descriptor, access, mode);
  const int follow = r.kernel_follows ? 0 : O_NOFOLLOW;
  const int fd = openat(r.folder, r.name, access | create | follow | O_CLOEXEC, 0666);
  close_folder(r.folder);
  if (fd < 0) return nullptr;
  std::FILE* stream = fdopen(fd, mode);
  if (stream == nullptr) ::close(fd);
  return stream;
}

}  // namespace

// A name is first resolved by the kernel whole (stat), which counts its
// links as it does: a name it can't resolve can't be opened. Opening a
// FIFO to read waits for a writer, so a FIFO named twice is refused before
// the source is opened, whether or not a writer is there. The file is then
// opened by the walk's route. What is open is examined once, and what that
// says is kept for the comparison with the destination. A folder opens
// for reading here, yet can never be read: it is refused as it is on
// Windows, before the destination is created.
failure open_source(const arg_char* path, const arg_char* dst_path, source_file& src) {
  struct stat named {};
  if (stat(path, &named) != 0) return failure::open_source;
  if (S_ISFIFO(named.st_mode) && could_name(dst_path, as_posix_file(named)))
    return failure::open_destination;
  route r;
  if (!walk(path, r)) return failure::open_source;
  std::FILE* stream = open_route(r, O_RDONLY, 0, "rb");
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

// The file is opened once, by the walk's route, created as fopen would
// create it but not emptied, and what is open is compared with the
// source: whatever the path names a moment before or after, the file
// compared is the file emptied. A name the kernel can't resolve but for
// a last name that doesn't exist yet (more links than it follows, say)
// can't be opened. A descriptor the program was given is written where
// it stands, never emptied. Emptying comes last, after the stream is
// made, so that a destination refused with status 3 keeps its bytes.
// Only a regular file that holds something is emptied; a FIFO, device or
// terminal is written as it is. A new or empty file is not truncated:
// ext4 takes a file truncated to nothing for one being replaced, and
// writes it out at its close (bench/tricks.md: no_truncate_empty).
std::FILE* open_destination(const source_file& src, const arg_char* path) {
  struct stat named {};
  if (stat(path, &named) != 0 && errno != ENOENT) return nullptr;
  route r;
  if (!walk(path, r)) return nullptr;
  const bool given = r.descriptor >= 0;
  std::FILE* dst = open_route(r, O_WRONLY, O_CREAT, "wb");
  if (dst == nullptr) return nullptr;
  const int fd = fileno(dst);
  struct stat st {};
  if (fstat(fd, &st) != 0 || could_be_source(src, fd, st)) {
    std::fclose(dst);
    return nullptr;
  }
  const bool holds_bytes = !trick::no_truncate_empty || st.st_size != 0;
  if (!given && S_ISREG(st.st_mode) && holds_bytes && ftruncate(fd, 0) != 0) {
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
