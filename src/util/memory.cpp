#include "util/memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <exception>

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

namespace util {
namespace {
constexpr std::uintptr_t kHuge = kHugePage;
constexpr std::uintptr_t kPage = 4096;
// What the allocator puts before and around a block it maps on its own, with a margin.
constexpr std::size_t kAllocatorOverhead = 64;
}  // namespace

void prefer_huge_pages(void* data, std::size_t size) {
  if (size < kHugePageBufferFrom) return;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  // From the page that holds the first byte to the page that holds the last: whole pages
  // of this process, so the advice reaches the stretch the buffer starts when its mapping
  // starts on a 2 MiB boundary.
  const auto begin = at & ~(kPage - 1);
  const auto end = (at + size + kPage - 1) & ~(kPage - 1);
  if (((begin + kHuge - 1) & ~(kHuge - 1)) + kHuge > end) return;  // no whole stretch
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // only advice
  // The allocator has already written its header into the first page of that stretch, so
  // the kernel would keep it in small pages: it is made one huge page now (its bytes copied
  // as they are; kernels without it refuse, and the stretch stays as it was).
  if ((begin & (kHuge - 1)) == 0) (void)::madvise(reinterpret_cast<void*>(begin), kHuge, MADV_COLLAPSE);
}

std::size_t huge_page_capacity(std::size_t size) {
  if (size < kHugePageBufferFrom) return size;
  const std::size_t whole = (size + 1 + kAllocatorOverhead + kHuge - 1) & ~(kHuge - 1);
  return whole - kAllocatorOverhead - 1;
}

FreshPagesAhead::FreshPagesAhead(void* data, std::size_t size)
    : data_(static_cast<unsigned char*>(data)), size_(size) {
  if (data_ == nullptr || size_ < kFrom) return;
  for (int k = 0; k < kThreads; ++k) {
    try {
      threads_[k] = std::thread([this, k] { bring_in(k); });
    } catch (const std::exception&) {
      break;  // the pages left come in as the buffer is filled
    }
  }
}

FreshPagesAhead::~FreshPagesAhead() {
  stop_.store(true, std::memory_order_relaxed);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

// Thread k: the huge pages k, k + kThreads, ... of the buffer.
void FreshPagesAhead::bring_in(int k) {
  const auto start = reinterpret_cast<std::uintptr_t>(data_) & ~(kPage - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(data_) + size_;
  for (std::uintptr_t at = start + std::uintptr_t(k) * kHuge; at < end && !stop_.load(std::memory_order_relaxed);
       at += kThreads * kHuge)
    (void)::madvise(reinterpret_cast<void*>(at), std::min<std::uintptr_t>(kHuge, end - at), MADV_POPULATE_WRITE);
}

}  // namespace util
