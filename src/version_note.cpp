// The program's version where a user reads it without running the
// program, which takes exactly two arguments: an ELF note, as `readelf -n`
// shows it ("Packaging Metadata: {"name":"UNREF","version":"..."}"), in
// the form of the FDO packaging metadata note (owner "FDO", type
// 0xcafe1a7e) that readelf and systemd's coredump tools read.
#include <cstddef>
#include <cstdint>

#ifndef UNREF_VERSION_TEXT
#error "UNREF_VERSION_TEXT, the version, comes from the build"
#endif

namespace {

constexpr char metadata[] = "{\"name\":\"UNREF\",\"version\":\"" UNREF_VERSION_TEXT "\"}";

struct package_note {
  std::uint32_t name_size = 4;
  std::uint32_t desc_size = sizeof metadata;  // the JSON and its NUL
  std::uint32_t type = 0xcafe1a7e;
  char name[4] = {'F', 'D', 'O', '\0'};
  char desc[(sizeof metadata + 3) / 4 * 4] = {};  // padded to a word
};

constexpr package_note make_note() {
  package_note note;
  for (std::size_t i = 0; i < sizeof metadata; ++i) note.desc[i] = metadata[i];
  return note;
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): a constant the loader maps
[[gnu::section(".note.package"), gnu::used,
  gnu::aligned(4)]] extern const package_note unref_package_note = make_note();
