// Hints for large buffers.
//
// A large buffer that is about to be filled is backed by fresh pages, and touching each
// 4 KiB page the first time costs a fault (on a virtual machine much more: a fault of its
// host too), which is most of the time spent writing a decoded attachment of tens of MiB.
// `prefer_huge_pages` asks the kernel to back the buffer's whole 2 MiB stretches with huge
// pages, one fault for each. Only advice: it changes no content, and where the kernel has
// no transparent huge pages (or the buffer is small) nothing happens.
//
// A buffer the allocator maps on its own starts just after the allocator's header, so its
// first and last stretches are only partly its own and stay in 4 KiB pages: up to 4 MiB of
// small faults. `huge_page_capacity` sizes a std::string so that its mapping is whole
// stretches, which the kernel places on a 2 MiB boundary; the advice then covers all of it.
#pragma once

#include <cstddef>

namespace util {

// Buffers from this size on are worth the advice.
inline constexpr std::size_t kHugePageBufferFrom = std::size_t{4} << 20;

void prefer_huge_pages(void* data, std::size_t size);

// A std::string capacity of at least `size` whose allocation (the capacity, the closing NUL
// and the allocator's header) fills whole 2 MiB stretches; below kHugePageBufferFrom,
// `size` itself. The room over `size` (under 2 MiB) is only reserved, never written.
std::size_t huge_page_capacity(std::size_t size);

}  // namespace util
