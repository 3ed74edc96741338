#include "util/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace util {

void prefer_huge_pages(void* data, std::size_t size) {
  if (size < kHugePageBufferFrom) return;
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end <= begin) return;
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // only advice
}

}  // namespace util
