// Two glibc functions that the static libstdc++ and libgcc of the build
// machine call, defined here on older interfaces so that the binary does not
// import them: arc4random (glibc 2.36, for std::random_device) and
// _dl_find_object (glibc 2.35, the unwinder's lookup of a frame table).
// Without them vorn would need glibc 2.36; with them the floor is 2.34
// (docs/releases.md). Linked into the vorn binary only.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

extern "C" {

__attribute__((visibility("hidden"))) uint32_t arc4random(void) noexcept {
  uint32_t v = 0;
  for (;;) {
    ssize_t n = ::getrandom(&v, sizeof v, 0);
    if (n == static_cast<ssize_t>(sizeof v)) return v;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // A kernel without getrandom (before 3.17).
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = ::read(fd, &v, sizeof v);
    ::close(fd);
    if (n == static_cast<ssize_t>(sizeof v)) return v;
  }
  abort();
}

// What libgcc reads of the answer is the object's PT_GNU_EH_FRAME; the map
// range is filled too, the link map left null.
__attribute__((visibility("hidden"))) int _dl_find_object(void* pc, struct dl_find_object* result) noexcept {
  struct Search {
    uintptr_t pc;
    dl_find_object* out;
    bool found;
  } s{reinterpret_cast<uintptr_t>(pc), result, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        uintptr_t lo = UINTPTR_MAX, hi = 0;
        bool contains = false;
        void* ehFrame = nullptr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD) {
            if (start < lo) lo = start;
            if (start + ph.p_memsz > hi) hi = start + ph.p_memsz;
            if (s->pc >= start && s->pc < start + ph.p_memsz) contains = true;
          } else if (ph.p_type == PT_GNU_EH_FRAME) {
            ehFrame = reinterpret_cast<void*>(start);
          }
        }
        if (!contains) return 0;
        *s->out = dl_find_object{};
        s->out->dlfo_map_start = reinterpret_cast<void*>(lo);
        s->out->dlfo_map_end = reinterpret_cast<void*>(hi);
        s->out->dlfo_eh_frame = ehFrame;
        s->found = true;
        return 1;
      },
      &s);
  return s.found ? 0 : -1;
}

}  // extern "C"
