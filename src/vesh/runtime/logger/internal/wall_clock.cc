// The wall clock every written entry reads.
#include <elf.h>
#include <sys/auxv.h>
#include <time.h>

#include <cstdint>
#include <cstring>

#include "vesh/runtime/logger/internal/line_format.h"

namespace logger::internal {
namespace {

using ClockGettime = int (*)(clockid_t, timespec*);

// The kernel's clock_gettime in the vDSO, found through the vDSO's own symbol
// table; null when there is none to be found (another architecture, a tool
// such as valgrind that hides the vDSO). The C library's clock_gettime calls
// the same function, but through its own code and the loader's table of vDSO
// entry points: two more pages, which an entry pays for after each write(2)
// has left the TLB cold (bench/log_entry_benchmark.cc).
ClockGettime findVdsoClockGettime() {
#if defined(__x86_64__)
  const auto base = static_cast<std::uintptr_t>(::getauxval(AT_SYSINFO_EHDR));
  if (base == 0) return nullptr;
  const auto* elf = reinterpret_cast<const Elf64_Ehdr*>(base);
  if (std::memcmp(elf->e_ident, ELFMAG, SELFMAG) != 0 || elf->e_ident[EI_CLASS] != ELFCLASS64) {
    return nullptr;
  }
  // Addresses in the image are relative to its first loaded segment.
  const auto* segments = reinterpret_cast<const Elf64_Phdr*>(base + elf->e_phoff);
  std::uintptr_t bias = 0;
  bool loaded = false;
  const Elf64_Dyn* dynamic = nullptr;
  for (int i = 0; i < elf->e_phnum; ++i) {
    if (segments[i].p_type == PT_LOAD && !loaded) {
      bias = base + segments[i].p_offset - segments[i].p_vaddr;
      loaded = true;
    } else if (segments[i].p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const Elf64_Dyn*>(base + segments[i].p_offset);
    }
  }
  if (!loaded || dynamic == nullptr) return nullptr;
  const Elf64_Sym* symbols = nullptr;
  const char* names = nullptr;
  const Elf64_Word* hash = nullptr;  // its second word counts the symbols
  for (const Elf64_Dyn* d = dynamic; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_SYMTAB) symbols = reinterpret_cast<const Elf64_Sym*>(bias + d->d_un.d_ptr);
    if (d->d_tag == DT_STRTAB) names = reinterpret_cast<const char*>(bias + d->d_un.d_ptr);
    if (d->d_tag == DT_HASH) hash = reinterpret_cast<const Elf64_Word*>(bias + d->d_un.d_ptr);
  }
  if (symbols == nullptr || names == nullptr || hash == nullptr) return nullptr;
  for (Elf64_Word i = 0; i < hash[1]; ++i) {
    const Elf64_Sym& s = symbols[i];
    if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF) continue;
    if (std::strcmp(names + s.st_name, "__vdso_clock_gettime") == 0) {
      return reinterpret_cast<ClockGettime>(bias + s.st_value);
    }
  }
#endif
  return nullptr;
}

// Found while the process starts. An entry made before this initialiser has
// run (by a logger built during static initialisation) sees null and uses
// the C library, which reads the same clock.
const ClockGettime vdsoClockGettime = findVdsoClockGettime();

}  // namespace

[[gnu::hot]] WallTime wallClockNow() {
  timespec ts{};
  if (vdsoClockGettime == nullptr || vdsoClockGettime(CLOCK_REALTIME, &ts) != 0) {
    ::clock_gettime(CLOCK_REALTIME, &ts);
  }
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec)};
}

}  // namespace logger::internal
