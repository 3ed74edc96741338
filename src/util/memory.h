// Hints for large buffers.
//
// A large buffer that is about to be filled is backed by fresh pages, and touching each
// 4 KiB page the first time costs a fault (on a virtual machine much more: a fault of its
// host too), which is most of the time spent writing a decoded attachment of tens of MiB.
// `prefer_huge_pages` asks the kernel to back the buffer's whole 2 MiB stretches with huge
// pages, one fault for each. Only advice: it changes no content, and where the kernel has
// no transparent huge pages (or the buffer is small) nothing happens.
#pragma once

#include <cstddef>

namespace util {

// Buffers from this size on are worth the advice.
inline constexpr std::size_t kHugePageBufferFrom = std::size_t{4} << 20;

void prefer_huge_pages(void* data, std::size_t size);

}  // namespace util
