// The same-file refusal: the source under any other name, a FIFO or block
// devices named twice, a loop device with its file, for another user too,
// btrfs and erofs images, a path swapped while the program runs; and what
// may be named twice.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "e2e.hpp"

namespace {

using namespace e2e;  // NOLINT(google-build-using-namespace): the tests' own helpers

// A loop device over a file of the test's, detached however the test
// ends; `dev` is empty where losetup can't make one (it needs root). With
// `partitions`, the kernel reads the file's partition table, and partx
// adds the partitions where it didn't: /dev/loopNp1 and on.
struct loop_device {
  std::string dev;
  std::string why_not;

  loop_device(const fs::path& file, std::size_t offset, bool partitions = false) {
    const std::string attach = "losetup --find --show --offset " + std::to_string(offset) +
                               (partitions ? " --partscan '" : " '") + file.string() + "' 2>&1";
    std::FILE* p = popen(attach.c_str(), "r");
    char line[256] = {};
    const bool got = p != nullptr && std::fgets(line, sizeof line, p) != nullptr;
    const int attached = p != nullptr ? pclose(p) : -1;
    std::string said = got ? line : "";
    if (!said.empty() && said.back() == '\n') said.pop_back();
    if (attached == 0 && said.rfind("/dev/", 0) == 0)
      dev = said;
    else
      why_not = said;
    if (partitions && !dev.empty() && !fs::exists(dev + "p1"))
      if (std::system(("partx -a '" + dev + "' >/dev/null 2>&1").c_str()) != 0)
        why_not = "partx -a failed";
  }
  ~loop_device() {
    if (dev.empty()) return;
    const std::string command = "losetup -d '" + dev + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
  loop_device(const loop_device&) = delete;
  loop_device& operator=(const loop_device&) = delete;
  loop_device(loop_device&&) = delete;
  loop_device& operator=(loop_device&&) = delete;
};

// An ext4 file system made on `dev` and mounted on `dir`, unmounted
// however the test ends; `ok` is false where it can't be (no mkfs.ext4,
// or mount refused).
struct mounted {
  std::string dir;
  bool ok = false;

  mounted(const std::string& dev, const fs::path& at) : dir(at.string()) {
    fs::create_directory(at);
    ok = std::system(("mkfs.ext4 -q -F '" + dev + "' >/dev/null 2>&1").c_str()) == 0 &&
         std::system(("mount '" + dev + "' '" + dir + "' >/dev/null 2>&1").c_str()) == 0;
  }
  ~mounted() {
    if (ok) EXPECT_EQ(std::system(("umount '" + dir + "'").c_str()), 0) << dir;
  }
  mounted(const mounted&) = delete;
  mounted& operator=(const mounted&) = delete;
  mounted(mounted&&) = delete;
  mounted& operator=(mounted&&) = delete;
};

// An ext4 file system in an 8 MiB image file, img, attached to a loop
// device and mounted on m/, detached however the test ends; missing()
// says why it couldn't be made, where it couldn't (it needs root).
fs::path sparse_image(const scratch& s) {
  s.write("img", "");
  fs::resize_file(s / "img", std::uintmax_t{8} << 20);
  return s / "img";
}

struct ext4_image {
  loop_device loop;
  mounted fs;

  explicit ext4_image(const scratch& s) : loop(sparse_image(s), 0), fs(loop.dev, s / "m") {}
  [[nodiscard]] std::string missing() const {
    if (loop.dev.empty()) return "no loop device here: " + loop.why_not;
    return fs.ok ? "" : "no ext4 file system could be made and mounted on " + loop.dev;
  }
};

// A disk image with one partition, from 1 MiB on, 8 MiB long, in an MBR
// partition table; the rest of its 16 MiB is zeros.
std::string partitioned_image() {
  std::string image(std::size_t{16} << 20, '\0');
  const std::uint32_t start = 2048;
  const std::uint32_t sectors = 16384;
  char* const entry = image.data() + 446;
  entry[4] = '\x83';  // a Linux file system
  for (int i = 0; i < 4; ++i) {
    entry[8 + i] = static_cast<char>(start >> (8 * i));
    entry[12 + i] = static_cast<char>(sectors >> (8 * i));
  }
  image[510] = '\x55';
  image[511] = '\xAA';
  return image;
}

// The first 64 KiB of a file, which an image's file system keeps as it
// was made (btrfs writes its superblock after them) and a copy onto it
// would overwrite.
std::string head_of(const fs::path& file) {
  std::ifstream f(file, std::ios::binary);
  std::string head(std::size_t{64} << 10, '\0');
  f.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(f.gcount()));
  return head;
}

// Windows names one file in more ways: backslashes and any letter case.
TEST(SameFile, WindowsSpellingsAreTheSameFile) {
  if (!harness::windows()) GTEST_SKIP() << "Windows file names";
  for (const std::string dest : {".\\a.txt", "A.TXT", "sub\\..\\a.TXT"}) {
    scratch s;
    s.write("a.txt", "x&#139;y\n");
    fs::create_directory(s / "sub");
    expect_destination_refused(s, "a.txt", dest);
  }
}

// Links made with Linux calls are one file to Wine too.
TEST(SameFile, LinksAreTheSameFile) {
  scratch s;
  s.write("a.txt", "x&#139;y\n");
  fs::create_hard_link(s / "a.txt", s / "hard.txt");
  fs::create_symlink("a.txt", s / "soft.txt");
  for (const std::string dest : {"hard.txt", "soft.txt"})
    expect_destination_refused(s, "a.txt", dest);
}

TEST(SameFile, DifferentFilesWithEqualContentAreCopied) {
  scratch s;
  s.write("a.txt", "&#155;");
  s.write("b.txt", "&#155;");
  const auto r = run(s.dir(), {"a.txt", "b.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(s.read("b.txt"), "\x9B");
}

TEST(SameFile, DeviceNamedTwiceIsCopied) {
  SKIP_ON_WINDOWS();
  scratch s;
  const auto r = harness::run(s.dir(), {"/dev/null", "/dev/null"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "");
}

// A FIFO read and written at once would wait for itself, and opening it to
// read waits for a writer, which may never come: it is refused at once,
// with or without one. Devices are fine.
TEST(SameFile, FifoNamedTwiceIsRefused) {
  SKIP_ON_WINDOWS();
  for (const bool with_writer : {true, false}) {
    for (const std::string dest : {"ff", "link"}) {
      SCOPED_TRACE(with_writer ? "with a writer" : "with no writer");
      scratch s;
      ASSERT_EQ(mkfifo((s / "ff").c_str(), 0600), 0);
      fs::create_hard_link(s / "ff", s / "link");
      const pid_t writer =
          with_writer ? spawn({"sh", "-c", R"(printf 'a&#139;\n' > "$0")", (s / "ff").string()})
                      : 0;
      harness::options how;
      how.wrap = {"timeout", "10"};  // a hang fails here, not at the harness's minute
      const auto r = harness::run_with(how, s.dir(), {"ff", dest});
      if (with_writer) reap(writer);
      EXPECT_EQ(r.status, 3) << dest;
      EXPECT_EQ(r.output, "UNREF: can't open[" + dest + "]\n");
    }
  }
}

// A FIFO source whose destination can't be examined (a link to itself,
// a name longer than the kernel takes) may be that FIFO: refused before
// the FIFO is opened, so it waits for no writer.
TEST(SameFile, FifoSourceWithADestinationThatCantBeExamined) {
  SKIP_ON_WINDOWS();
  for (const std::string& dest : {std::string("self"), std::string(300, 'n')}) {
    SCOPED_TRACE(dest.substr(0, 8));
    scratch s;
    ASSERT_EQ(mkfifo((s / "ff").c_str(), 0600), 0);
    fs::create_symlink("self", s / "self");
    harness::options how;
    how.wrap = {"timeout", "10"};  // a wait for a writer fails here
    const auto r = harness::run_with(how, s.dir(), {"ff", dest});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.output, "UNREF: can't open[" + dest + "]\n");
  }
}

// Another process swaps the destination's path, as fast as it can, between
// another file and a symbolic link to the source. Whatever the path names
// when UNREF looks and opens, the source is never emptied: it is refused
// or the other file is written. Which of them happens is the race's; the
// test above makes each window happen.
TEST(SameFile, DestinationSwappedDuringTheRun) {
  scratch s;
  const std::string text = "keep me &#139;\n";
  s.write("src.txt", text);
  s.write("dst", "another file\n");
  fs::create_symlink("src.txt", s / "spare");
  int runs = 0;
  int emptied = 0;
  {
    const name_swapper swapping(s, "dst", "spare");
    if (!swapping.started()) GTEST_SKIP() << "this file system can't exchange two names";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto r = harness::run(s.dir(), {"src.txt", "dst"});
      ++runs;
      EXPECT_TRUE(r.status == 0 || r.status == 3) << r.status << ": " << r.output;
      if (s.read("src.txt") != text) {
        ++emptied;
        s.write("src.txt", text);
      }
    }
  }
  EXPECT_EQ(emptied, 0) << "the source was emptied in " << emptied << " of " << runs << " runs";
  const std::string other = s.read(fs::is_symlink(s / "dst") ? "spare" : "dst");
  EXPECT_TRUE(other == "another file\n" || other == "keep me \x8B\n") << other;
}

// Each window that the race above may hit, made to happen: the program
// stopped right after a call that names the destination's path, and the
// path swapped there from another file to a link to the source. What is
// compared and emptied is what was opened, whatever the path names
// before or after: the source keeps its bytes, and the outcome is the one
// that follows from the file opened.
TEST(SameFile, DestinationSwappedInEachWindow) {
  SKIP_WITHOUT_STRACE();
  const std::string text = "keep me &#139;\n";
  const calls_naming dst{"dst"};
  const struct {
    const char* window;
    std::string after;  // the call after which dst is swapped
    int status;
    std::string other;  // what the other file holds after the run
  } cases[] = {
      {"the path resolved, its last name not yet looked at", dst.following(), 3, "another file\n"},
      {"its last name looked at, not yet opened", dst.not_following(), 3, "another file\n"},
      {"the other file opened, not yet compared nor emptied", dst.opening(), 0, "keep me \x8B\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    scratch s;
    const auto lay_out = [&s, &text] {
      s.write("src.txt", text);
      fs::remove(s / "dst");
      fs::remove(s / "spare");
      s.write("dst", "another file\n");
      fs::create_symlink("src.txt", s / "spare");
    };
    lay_out();
    if (!exchange(s, "dst", "spare")) GTEST_SKIP() << "this file system can't exchange two names";
    const auto r = run_swapped_after(s, "", {"src.txt", "dst"}, c.after, "dst", "spare", lay_out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output, c.status == 0 ? "" : "UNREF: can't open[dst]\n");
    EXPECT_EQ(s.read("src.txt"), text);
    EXPECT_TRUE(fs::is_symlink(s / "dst")) << "the names were not exchanged";
    EXPECT_EQ(s.read("spare"), c.other);
  }
}

// Block devices are read and written in place like files, and any two
// may lie over the same bytes (a disk and its partition, two loop devices
// over one file): every pair of them is refused, one device under one
// node or two among them, and so is a loop device with the file behind
// it, either way round. Each keeps its bytes.
TEST(SameFile, BlockDevicesAndTheirFilesAreRefused) {
  SKIP_ON_WINDOWS();
  SKIP_UNLESS_ROOT("to attach loop devices (losetup)");
  scratch s;
  const std::size_t size = std::size_t{256} * 1024;
  const std::string bytes = mixed_lines(size).substr(0, size);
  s.write("disk.img", bytes);
  {
    const loop_device whole(s / "disk.img", 0);
    if (whole.dev.empty())
      GTEST_SKIP() << "no loop device here (losetup needs /dev/loop-control): " << whole.why_not;
    const loop_device half(s / "disk.img", size / 2);
    ASSERT_FALSE(half.dev.empty()) << half.why_not;
    std::vector<std::pair<std::string, std::string>> pairs = {
        {whole.dev, whole.dev},
        {whole.dev, half.dev},
        {half.dev, whole.dev},
        {"disk.img", whole.dev},
        {whole.dev, "disk.img"},
        {"disk.img", half.dev},
        {half.dev, (s / "disk.img").string()},
    };
    struct stat st {};
    ASSERT_EQ(stat(whole.dev.c_str(), &st), 0) << whole.dev;
    if (mknod((s / "node").c_str(), S_IFBLK | 0600, st.st_rdev) == 0)
      pairs.emplace_back(whole.dev, (s / "node").string());
    else
      std::printf("a second node can't be made here (mknod: %s)\n", std::strerror(errno));
    for (const auto& [src, dst] : pairs) {
      const auto r = harness::run(s.dir(), {src, dst});
      EXPECT_EQ(r.status, 3) << src << " to " << dst;
      EXPECT_EQ(r.output, "UNREF: can't open[" + dst + "]\n") << src << " to " << dst;
    }
  }
  EXPECT_TRUE(s.read("disk.img") == bytes) << "the devices' bytes changed";
}

// A partition of a loop device lies over the loop's file, and a file on a
// file system lies over the device that holds it, its disk, and the file
// behind that: each pair is refused, either way round, and nothing
// changes.
TEST(SameFile, PartitionsAndFileSystemsOverAFileAreRefused) {
  SKIP_ON_WINDOWS();
  SKIP_UNLESS_ROOT("to attach loop devices (losetup)");
  scratch s;
  s.write("disk.img", partitioned_image());
  const loop_device disk(s / "disk.img", 0, true);
  if (disk.dev.empty()) GTEST_SKIP() << "no loop device here: " << disk.why_not;
  const std::string part = disk.dev + "p1";
  if (!fs::exists(part))
    GTEST_SKIP() << "the kernel made no " << part << (disk.why_not.empty() ? "" : ", and ")
                 << disk.why_not;
  const std::string image = s.read("disk.img");
  for (const auto& [src, dst] :
       std::vector<std::pair<std::string, std::string>>{{part, "disk.img"}, {"disk.img", part}}) {
    const auto r = harness::run(s.dir(), {src, dst});
    EXPECT_EQ(r.status, 3) << src << " to " << dst;
    EXPECT_EQ(r.output, "UNREF: can't open[" + dst + "]\n") << src << " to " << dst;
  }
  EXPECT_TRUE(s.read("disk.img") == image) << "the image's bytes changed";
  const mounted fs_on_part(part, s / "mnt");
  if (!fs_on_part.ok) GTEST_SKIP() << "no ext4 file system could be made and mounted on " << part;
  const std::string text = "a file on the partition &#139;\n";
  s.write("mnt/s.txt", text);
  for (const auto& [src, dst] :
       std::vector<std::pair<std::string, std::string>>{{"mnt/s.txt", disk.dev},
                                                        {disk.dev, "mnt/s.txt"},
                                                        {"mnt/s.txt", part},
                                                        {part, "mnt/s.txt"},
                                                        {"disk.img", "mnt/s.txt"},
                                                        {"mnt/s.txt", "disk.img"}}) {
    const auto r = harness::run(s.dir(), {src, dst});
    EXPECT_EQ(r.status, 3) << src << " to " << dst;
    EXPECT_EQ(r.output, "UNREF: can't open[" + dst + "]\n") << src << " to " << dst;
    EXPECT_EQ(s.read("mnt/s.txt"), text) << src << " to " << dst;
  }
}

// A file in a file system mounted from an image lies in the image, and
// a loop device over the image holds them both: where the kernel can't
// say so (no /sys, an empty /sys/dev/block) each pair is refused, either
// way round, and so it is when the image's name the loop device was
// given is gone, its bytes still there under a second hard link, as the
// loop device's file is known by its device and inode. Nothing changes.
TEST(SameFile, LoopImageWhereTheKernelCantTell) {
  SKIP_ON_WINDOWS();
  SKIP_UNLESS_ROOT("to make a mount namespace (unshare) and attach a loop device");
  if (std::system("unshare -m true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no mount namespace can be made here: unshare -m failed";
  const std::string no_sys =
      R"(unshare -m sh -c 'mount -t tmpfs none /sys && exec "$0" "$@"' "$0" "$@")";
  const std::string empty_sys =
      R"(unshare -m sh -c 'mount -t tmpfs none /sys && mkdir /sys/dev /sys/dev/block &&)"
      R"( exec "$0" "$@"' "$0" "$@")";
  const std::string relinked = R"(ln img img2 && rm img && exec "$0" "$@")";
  const struct {
    std::string script, src, dst;
  } cases[] = {
      {no_sys, "m/f.txt", "img"},     {no_sys, "img", "m/f.txt"},     {empty_sys, "m/f.txt", "img"},
      {empty_sys, "LOOP", "m/f.txt"}, {empty_sys, "m/f.txt", "LOOP"}, {relinked, "m/f.txt", "img2"},
      {relinked, "img2", "m/f.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script + " " + c.src + " " + c.dst);
    scratch s;
    const ext4_image image(s);
    if (const std::string why = image.missing(); !why.empty()) GTEST_SKIP() << why;
    const std::string text = "a file in the image &#139;\n";
    s.write("m/f.txt", text);
    const auto named = [&image](const std::string& name) {
      return name == "LOOP" ? image.loop.dev : name;
    };
    const auto r = in_shell(s, c.script, {named(c.src), named(c.dst)});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.output, "UNREF: can't open[" + named(c.dst) + "]\n");
    EXPECT_EQ(fs::file_size(s / (s.exists("img") ? "img" : "img2")), std::uintmax_t{8} << 20);
    std::ifstream f(s / "m/f.txt", std::ios::binary);
    const std::string now{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    EXPECT_EQ(now, text);
  }
}

// Every call the program makes once it looks at its arguments, made to
// fail in turn, as a file in an image and the image are named: each run
// is refused (status 2 or 3), and nothing changes, either way round.
TEST(SameFile, LoopImageEveryCallFailingRefuses) {
  SKIP_WITHOUT_STRACE();
  if (harness::wrapped()) GTEST_SKIP() << "a wrapper's or an emulator's own calls would fail too";
  SKIP_UNLESS_ROOT("to attach a loop device and mount it");
  scratch s;
  const ext4_image image(s);
  if (const std::string why = image.missing(); !why.empty()) GTEST_SKIP() << why;
  const std::string text = "a file in the image &#139;\n";
  s.write("m/f.txt", text);
  for (const auto& [src, dst] :
       std::vector<std::pair<std::string, std::string>>{{"m/f.txt", "img"}, {"img", "m/f.txt"}}) {
    const auto check = [&s, &text](const harness::failed_call& f) {
      const std::string call = f.name + " " + std::to_string(f.when);
      EXPECT_TRUE(f.hit) << call << ": strace failed another call";
      EXPECT_TRUE(f.result.status == 2 || f.result.status == 3) << call << ": " << f.result.status;
      EXPECT_EQ(fs::file_size(s / "img"), std::uintmax_t{8} << 20) << call;
      EXPECT_EQ(s.read("m/f.txt"), text) << call;
    };
    const auto failed = harness::fail_each_call(
        s, {src, dst}, src, "", [] {}, check);
    EXPECT_GT(failed.size(), 10U) << src << " to " << dst;
  }
}

// What must still copy: files into and out of a file system mounted from
// an image, the loop device's file asked of its node, or, by a user who
// can't open that node, known by the name /sys gives it. Within the
// image's file system that user copies as ever.
TEST(SameFile, LoopImageFilesCopyInAndOut) {
  SKIP_ON_WINDOWS();
  SKIP_UNLESS_ROOT("to attach a loop device and mount it");
  scratch s;
  const ext4_image image(s);
  if (const std::string why = image.missing(); !why.empty()) GTEST_SKIP() << why;
  s.write("m/f.txt", "in the image &#139;\n");
  s.write("a.txt", "beside it &#155;\n");
  EXPECT_EQ(run(s.dir(), {"m/f.txt", "out.txt"}).status, 0);
  EXPECT_EQ(s.read("out.txt"), "in the image \x8B\n");
  EXPECT_EQ(run(s.dir(), {"a.txt", "m/g.txt"}).status, 0);
  EXPECT_EQ(s.read("m/g.txt"), "beside it \x9B\n");
  if (std::system("command -v setpriv >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no setpriv here to run as another user (Debian: util-linux)";
  for (const char* dir : {"w", "m/w"}) {
    fs::create_directory(s / dir);
    fs::permissions(s / dir, fs::perms::all);
  }
  harness::options nobody;
  nobody.wrap = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  const struct {
    const char* src;
    const char* dst;
    const char* text;
  } cases[] = {
      {"m/f.txt", "w/out.txt", "in the image \x8B\n"},
      {"a.txt", "m/w/out.txt", "beside it \x9B\n"},
      {"m/f.txt", "m/w/copy.txt", "in the image \x8B\n"},
  };
  for (const auto& c : cases) {
    const auto r = harness::run_with(nobody, s.dir(), {c.src, c.dst});
    EXPECT_EQ(r.status, 0) << "as another user, " << c.src << " to " << c.dst << ": " << r.output;
    EXPECT_EQ(s.read(c.dst), c.text) << c.dst;
  }
}

// A user who can't open the loop device's node is still refused a file
// in the image written onto the image, also once the image is renamed,
// and once the name it was attached by is gone (its bytes under a second
// hard link): the name /sys gives then ends in "(deleted)". The image may
// be written by that user, so only the check stands in the way.
TEST(SameFile, LoopImageAnotherUserIsRefusedTheImage) {
  SKIP_ON_WINDOWS();
  if (std::system("command -v setpriv >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no setpriv here to run as another user (Debian: util-linux)";
  scratch s;
  const ext4_image image(s);
  if (const std::string why = image.missing(); !why.empty()) GTEST_SKIP() << why;
  s.write("m/f.txt", "in the image &#139;\n");
  fs::permissions(s / "img", fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                 ~fs::perms::others_exec);
  harness::options nobody;
  nobody.wrap = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  const struct {
    const char* what;
    const char* rename_from;
    const char* link_from;  // a second hard link made, and this name removed
    const char* dst;
  } cases[] = {
      {"the image", nullptr, nullptr, "img"},
      {"the image renamed", "img", nullptr, "img2"},
      {"the image whose name is gone", nullptr, "img2", "img3"},
  };
  for (const auto& c : cases) {
    if (c.rename_from != nullptr) fs::rename(s / c.rename_from, s / c.dst);
    if (c.link_from != nullptr) {
      fs::create_hard_link(s / c.link_from, s / c.dst);
      fs::remove(s / c.link_from);
    }
    const auto r = harness::run_with(nobody, s.dir(), {"m/f.txt", c.dst});
    EXPECT_EQ(r.status, 3) << c.what;
    EXPECT_EQ(r.output, std::string("UNREF: can't open[") + c.dst + "]\n") << c.what;
    EXPECT_EQ(fs::file_size(s / c.dst), std::uintmax_t{8} << 20) << c.what << ": emptied";
  }
}

// A squashfs image (a snap) mounted from a loop device: a user who can't
// open the loop device's node copies out of it, onto the disk and into a
// tmpfs, and is refused a file in it written onto the image.
TEST(SameFile, SquashfsImageAsAnotherUser) {
  SKIP_ON_WINDOWS();
  if (std::system("command -v mksquashfs >/dev/null 2>&1 && command -v setpriv >/dev/null 2>&1") !=
      0)
    GTEST_SKIP() << "no mksquashfs or setpriv here (Debian: squashfs-tools, util-linux)";
  scratch s;
  fs::create_directory(s / "tree");
  s.write("tree/s.txt", "in a squashfs &#139;\n");
  if (std::system(("mksquashfs '" + (s / "tree").string() + "' '" + (s / "sq.img").string() +
                   "' -quiet -noappend >/dev/null 2>&1")
                      .c_str()) != 0)
    GTEST_SKIP() << "mksquashfs can't make an image here";
  fs::permissions(s / "sq.img", fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::group_write |
                                    fs::perms::others_read | fs::perms::others_write);
  const loop_device loop(s / "sq.img", 0);
  if (loop.dev.empty())
    GTEST_SKIP() << "no loop device here (losetup needs root): " << loop.why_not;
  fs::create_directory(s / "mnt");
  if (std::system(
          ("mount -t squashfs -o ro '" + loop.dev + "' '" + (s / "mnt").string() + "' 2>/dev/null")
              .c_str()) != 0)
    GTEST_SKIP() << "no squashfs could be mounted from " << loop.dev;
  fs::create_directory(s / "w");
  fs::permissions(s / "w", fs::perms::all);
  const std::string shm = "/dev/shm/unref-squashfs-" + std::to_string(getpid());
  const std::string image = s.read("sq.img");
  harness::options nobody;
  nobody.wrap = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  const struct {
    std::string dst;
    int status;
  } cases[] = {{"w/out.txt", 0}, {shm, 0}, {"sq.img", 3}};
  std::vector<harness::outcome> runs;
  for (const auto& c : cases)
    runs.push_back(harness::run_with(nobody, s.dir(), {"mnt/s.txt", c.dst}));
  EXPECT_EQ(std::system(("umount '" + (s / "mnt").string() + "'").c_str()), 0);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(runs[i].status, cases[i].status) << cases[i].dst << ": " << runs[i].output;
  EXPECT_EQ(s.read("w/out.txt"), "in a squashfs \x8B\n");
  std::error_code gone;
  fs::remove(shm, gone);
  EXPECT_TRUE(s.read("sq.img") == image) << "the image's bytes changed";
}

// An answer that contradicts what the kernel already showed can't be
// told: a loop device that holds a mounted file system, or has a size,
// and is said to have no loop/ folder or no file. Each run is refused,
// and the image keeps its bytes.
TEST(SameFile, LoopImageContradictionsRefuse) {
  SKIP_WITHOUT_STRACE();
  if (harness::wrapped()) GTEST_SKIP() << "a wrapper's or an emulator's own calls would fail too";
  scratch s;
  const ext4_image image(s);
  if (const std::string why = image.missing(); !why.empty()) GTEST_SKIP() << why;
  s.write("m/f.txt", "a file in the image &#139;\n");
  const std::string loop = fs::path(image.loop.dev).filename().string();
  const struct {
    const char* what;
    std::string call;  // the start of the call's line, as strace writes it
    std::string holding;
    const char* error;
  } faults[] = {
      {"no loop/ folder", "faccessat", "loop\", F_OK", "ENOENT"},
      {"no file", "ioctl", "LOOP_GET_STATUS64", "ENXIO"},
  };
  for (const auto& f : faults) {
    for (const std::string& src : {std::string("m/f.txt"), image.loop.dev}) {
      SCOPED_TRACE(std::string(f.what) + ", " + src + " to img");
      const auto r = harness::run_failing_chosen(
          s, {src, "img"}, "",
          [&f](const std::string& line) {
            return line.starts_with(f.call) && line.find(f.holding) != std::string::npos;
          },
          f.error);
      if (!r.has_value()) {
        ADD_FAILURE() << "no such call, or strace failed another";
        continue;
      }
      EXPECT_EQ(r->status, 3) << r->output;
      EXPECT_EQ(fs::file_size(s / "img"), std::uintmax_t{8} << 20);
      EXPECT_EQ(s.read("m/f.txt"), "a file in the image &#139;\n");
    }
  }
}

// Where /sys can't be read (a sandbox without it), the driver of a
// disk's major number tells that a file on the disk lies in no file: a
// copy between it and a tmpfs is copied, either way round.
TEST(SameFile, WithoutSysADiskFileCopies) {
  SKIP_ON_WINDOWS();
  if (std::system("unshare -m true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no mount namespace can be made here (unshare needs root)";
  scratch s;
  struct stat st {};
  ASSERT_EQ(stat(s.dir().c_str(), &st), 0);
  std::ifstream devices("/proc/devices");
  std::string line;
  bool block = false;
  std::string driver;
  while (std::getline(devices, line)) {
    block = block || line == "Block devices:";
    if (block && std::atoi(line.c_str()) == static_cast<int>(major(st.st_dev)))
      driver = line.substr(line.find_last_of(' ') + 1);
  }
  if (driver != "virtblk" && driver != "sd")
    GTEST_SKIP() << "the scratch folder is on no disk driven by virtblk or sd, but by \"" << driver
                 << "\"";
  const std::string shm = "/dev/shm/unref-nosys-" + std::to_string(getpid());
  s.write("a.txt", "on the disk &#139;\n");
  const std::string no_sys =
      R"(unshare -m sh -c 'mount -t tmpfs none /sys && exec "$0" "$@"' "$0" "$@")";
  const auto out = in_shell(s, no_sys, {"a.txt", shm});
  const auto back = in_shell(s, no_sys, {shm, "b.txt"});
  std::error_code gone;
  fs::remove(shm, gone);
  EXPECT_EQ(out.status, 0) << out.output;
  EXPECT_EQ(back.status, 0) << back.output;
  EXPECT_EQ(s.read("b.txt"), "on the disk \x8B\n");
}

// What the check can't see, shown so that the README's list stays true:
// an overlay file system gives a file of its upper folder another device
// number in its merged view, with the same inode number, so the two names
// are two files, and the source is emptied.
TEST(SameFile, OverlayViewsAreNotSeen) {
  SKIP_ON_WINDOWS();
  SKIP_UNLESS_ROOT("to mount an overlay file system");
  scratch s;
  for (const char* dir : {"lower", "upper", "work", "merged"}) fs::create_directory(s / dir);
  const std::string options = "lowerdir=" + (s / "lower").string() +
                              ",upperdir=" + (s / "upper").string() +
                              ",workdir=" + (s / "work").string();
  if (std::system(("mount -t overlay overlay -o '" + options + "' '" + (s / "merged").string() +
                   "' 2>/dev/null")
                      .c_str()) != 0)
    GTEST_SKIP() << "no overlay file system can be mounted here";
  s.write("merged/u.txt", "a file of the upper folder &#139;\n");
  const auto r = harness::run(s.dir(), {"merged/u.txt", "upper/u.txt"});
  EXPECT_EQ(std::system(("umount '" + (s / "merged").string() + "'").c_str()), 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(s.read("upper/u.txt"), "") << "the check saw the overlay: the README's list changes";
}

// A btrfs file carries an anonymous device number (0:N), not its
// device's: the check follows the file system to the devices it lists,
// and so to the image behind a loop device. A file on it written onto the
// image or the device, or the image written into it, is refused, and the
// image keeps its bytes; a file copied out is copied, but under qemu-user,
// which can't pass on the ioctl that names a btrfs file system, so that
// what it lies in can't be told.
TEST(SameFile, BtrfsImageAndItsFilesAreRefused) {
  SKIP_ON_WINDOWS();
  SKIP_UNLESS_ROOT("to attach a loop device and mount btrfs on it");
  if (std::system("command -v mkfs.btrfs >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no mkfs.btrfs here (Debian: btrfs-progs)";
  scratch s;
  s.write("b.img", "");
  fs::resize_file(s / "b.img", std::uintmax_t{128} << 20);  // sparse
  if (std::system(("mkfs.btrfs -q '" + (s / "b.img").string() + "' >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "mkfs.btrfs can't make a file system here";
  const loop_device disk(s / "b.img", 0);
  if (disk.dev.empty()) GTEST_SKIP() << "no loop device here: " << disk.why_not;
  fs::create_directory(s / "mnt");
  if (std::system(
          ("mount '" + disk.dev + "' '" + (s / "mnt").string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no btrfs file system could be mounted from " << disk.dev;
  const std::string text = "a file on btrfs &#139;\n";
  s.write("mnt/s.txt", text);
  (void)std::system("sync");
  const std::string image = head_of(s / "b.img");
  std::vector<harness::outcome> refused;
  for (const auto& [src, dst] : std::vector<std::pair<std::string, std::string>>{
           {"mnt/s.txt", "b.img"}, {"mnt/s.txt", disk.dev}, {"b.img", "mnt/s.txt"}})
    refused.push_back(harness::run(s.dir(), {src, dst}));
  const auto out = harness::run(s.dir(), {"mnt/s.txt", "out.txt"});
  // Every call the check makes, its question to btrfs among them, made to
  // fail in turn: each run is refused, and the image keeps its bytes.
  if (harness::strace_works() && !harness::wrapped()) {
    const auto check = [&s, &text, &image](const harness::failed_call& f) {
      const std::string call = f.name + " " + std::to_string(f.when);
      EXPECT_TRUE(f.hit) << call << ": strace failed another call";
      EXPECT_TRUE(f.result.status == 2 || f.result.status == 3) << call << ": " << f.result.status;
      EXPECT_EQ(s.read("mnt/s.txt"), text) << call;
      EXPECT_TRUE(head_of(s / "b.img") == image) << call << ": the image's first bytes changed";
    };
    const auto failed = harness::fail_each_call(
        s, {"mnt/s.txt", "b.img"}, "mnt/s.txt", "", [] {}, check);
    EXPECT_GT(failed.size(), 10U);
  }
  const std::string kept = s.read("mnt/s.txt");
  EXPECT_EQ(std::system(("umount '" + (s / "mnt").string() + "'").c_str()), 0);
  for (const auto& r : refused) EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_EQ(kept, text);
  EXPECT_EQ(fs::file_size(s / "b.img"), std::uintmax_t{128} << 20);
  EXPECT_TRUE(head_of(s / "b.img") == image) << "the image's first bytes changed";
  if (harness::emulated()) {
    std::printf("the copy out is not checked: qemu-user can't ask btrfs for its devices\n");
    return;
  }
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(s.read("out.txt"), "a file on btrfs \x8B\n");
}

// erofs mounted straight from its image file, with no loop device, reads
// a file that the check can't follow: a file on it against a regular
// file on another file system is refused, its image among them, and the
// image keeps its bytes. A character device is no such file.
TEST(SameFile, ErofsFromAFileIsRefused) {
  SKIP_ON_WINDOWS();
  if (std::system("command -v mkfs.erofs >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no mkfs.erofs here (Debian: erofs-utils)";
  scratch s;
  fs::create_directory(s / "tree");
  s.write("tree/s.txt", "a file on erofs &#139;\n");
  if (std::system(("mkfs.erofs '" + (s / "e.img").string() + "' '" + (s / "tree").string() +
                   "' >/dev/null 2>&1")
                      .c_str()) != 0)
    GTEST_SKIP() << "mkfs.erofs can't make an image here";
  fs::create_directory(s / "mnt");
  if (::mount((s / "e.img").c_str(), (s / "mnt").c_str(), "erofs", MS_RDONLY, nullptr) != 0)
    GTEST_SKIP() << "erofs can't be mounted from a file here (it needs root, and a kernel "
                    "that reads erofs from a file): "
                 << std::strerror(errno);
  const std::string image = s.read("e.img");
  const struct {
    const char* dst;
    int status;
  } cases[] = {{"e.img", 3}, {"out.txt", 3}, {"/dev/null", 0}};
  std::vector<harness::outcome> runs;
  for (const auto& c : cases) runs.push_back(harness::run(s.dir(), {"mnt/s.txt", c.dst}));
  EXPECT_EQ(::umount((s / "mnt").c_str()), 0) << std::strerror(errno);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(runs[i].status, cases[i].status) << cases[i].dst << ": " << runs[i].output;
  EXPECT_TRUE(s.read("e.img") == image) << "the image's bytes changed";
}

}  // namespace
