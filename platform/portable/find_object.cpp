// The portable file only (MTLS_PORTABLE): the C++ runtime's unwinder, linked in
// from libgcc, asks glibc's _dl_find_object (glibc 2.35 and later) for the
// exception-handling table of the object that holds an address. The link routes
// that call here (-Wl,--wrap=_dl_find_object), and this answers it with
// dl_iterate_phdr, which every glibc has, so that the file runs on glibc 2.34.
//
// The unwinder reads only dlfo_eh_frame (and, where the struct has it,
// dlfo_eh_dbase); the mapping's bounds are filled in too, the link map is not.
#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstring>

namespace {

struct Search {
  std::uintptr_t address;
  dl_find_object* result;
  bool found;
};

int visit(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  const ElfW(Phdr)* ehFrame = nullptr;
  const ElfW(Phdr)* dynamic = nullptr;
  bool holds = false;
  std::uintptr_t low = UINTPTR_MAX;
  std::uintptr_t high = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_GNU_EH_FRAME) ehFrame = &ph;
    if (ph.p_type == PT_DYNAMIC) dynamic = &ph;
    if (ph.p_type != PT_LOAD) continue;
    std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    std::uintptr_t end = start + ph.p_memsz;
    if (start < low) low = start;
    if (end > high) high = end;
    if (search->address >= start && search->address < end) holds = true;
  }
  if (!holds) return 0;
  dl_find_object* r = search->result;
  std::memset(r, 0, sizeof *r);
  r->dlfo_map_start = reinterpret_cast<void*>(low);
  r->dlfo_map_end = reinterpret_cast<void*>(high);
  if (ehFrame) r->dlfo_eh_frame = reinterpret_cast<void*>(info->dlpi_addr + ehFrame->p_vaddr);
#if DLFO_STRUCT_HAS_EH_DBASE
  // The base of DW_EH_PE_datarel where the ABI has one: the object's DT_PLTGOT.
  if (dynamic) {
    auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + dynamic->p_vaddr);
    for (; dyn->d_tag != DT_NULL; ++dyn)
      if (dyn->d_tag == DT_PLTGOT) r->dlfo_eh_dbase = reinterpret_cast<void*>(dyn->d_un.d_ptr);
  }
#else
  (void)dynamic;
#endif
  search->found = true;
  return 1;
}

}  // namespace

extern "C" int __wrap__dl_find_object(void* address, dl_find_object* result) {
  Search search{reinterpret_cast<std::uintptr_t>(address), result, false};
  dl_iterate_phdr(visit, &search);
  return search.found ? 0 : -1;
}
