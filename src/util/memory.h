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

#include <atomic>
#include <cstddef>
#include <thread>

namespace util {

// One stretch the kernel can back with a huge page.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Buffers from this size on are worth the advice.
inline constexpr std::size_t kHugePageBufferFrom = std::size_t{4} << 20;

void prefer_huge_pages(void* data, std::size_t size);

// A std::string capacity of at least `size` whose allocation (the capacity, the closing NUL
// and the allocator's header) fills whole 2 MiB stretches; below kHugePageBufferFrom,
// `size` itself. The room over `size` (under 2 MiB) is only reserved, never written.
std::size_t huge_page_capacity(std::size_t size);

// Brings in the fresh pages of a buffer that the calling thread is about to fill, on two
// threads of their own, from its start, one huge page at a time each (every other one), as
// fast as they come: the kernel zeroes each fresh page before it maps it, which for a
// buffer of tens of MiB is a good part of the time spent filling it, and the filling
// thread then finds its pages ready. Only a head start: no byte of the buffer is read or
// written (the kernel's populating leaves a page that is in already as it is), a page not
// brought in yet simply comes in when the filling thread reaches it, and when the system
// refuses a thread the buffer is filled as without it. Below kFrom nothing is started: the
// threads would cost more than they save. The destructor stops and joins the threads, so
// the object must not outlive the buffer.
class FreshPagesAhead {
 public:
  static constexpr std::size_t kFrom = std::size_t{8} << 20;
  static constexpr int kThreads = 2;

  FreshPagesAhead(void* data, std::size_t size);
  ~FreshPagesAhead();
  FreshPagesAhead(const FreshPagesAhead&) = delete;
  FreshPagesAhead& operator=(const FreshPagesAhead&) = delete;

 private:
  void bring_in(int k);

  unsigned char* data_;
  std::size_t size_;
  std::atomic<bool> stop_{false};
  std::thread threads_[kThreads];
};

}  // namespace util
