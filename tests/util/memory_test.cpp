#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "util/memory.h"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(HugePages, CapacityFillsWholeStretchesFromTheAdvisedSize) {
  for (std::size_t size : {std::size_t{0}, std::size_t{100}, 4 * kMiB - 1}) EXPECT_EQ(util::huge_page_capacity(size), size);
  for (std::size_t size : {4 * kMiB, 4 * kMiB + 1, 6 * kMiB - 65, 6 * kMiB - 64, 35 * kMiB + 12345}) {
    const std::size_t cap = util::huge_page_capacity(size);
    EXPECT_GE(cap, size);
    EXPECT_LT(cap - size, 2 * kMiB);
    EXPECT_EQ((cap + 1 + 64) % (2 * kMiB), 0u) << size;
  }
}

// The advice, and the first stretch made one huge page, keep every byte already written.
TEST(HugePages, AdviceKeepsTheBuffersBytes) {
  std::string head = "written before the advice";
  std::string s = head;
  s.reserve(util::huge_page_capacity(9 * kMiB));
  for (std::size_t i = s.size(); i < 3 * kMiB; ++i) s += static_cast<char>('a' + i % 26);
  util::prefer_huge_pages(s.data(), s.capacity());
  ASSERT_EQ(s.size(), 3 * kMiB);
  EXPECT_EQ(s.substr(0, head.size()), head);
  for (std::size_t i = head.size(); i < s.size(); ++i)
    ASSERT_EQ(s[i], static_cast<char>('a' + i % 26)) << i;
  s.append(6 * kMiB, 'z');
  EXPECT_EQ(s.back(), 'z');
}

// Pages brought in ahead, while the buffer is being written and over bytes written before,
// leave every byte as the writer put it; a buffer below the size for it, or none, is fine.
TEST(FreshPagesAhead, KeepsWhatTheWriterWrites) {
  std::vector<unsigned char> buf;
  buf.reserve(util::huge_page_capacity(util::FreshPagesAhead::kFrom * 3));
  util::prefer_huge_pages(buf.data(), buf.capacity());
  buf.resize(buf.capacity() / 3);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 7 + 1);
  {
    const util::FreshPagesAhead ahead(buf.data(), buf.capacity());
    for (std::size_t i = buf.size(); i < buf.capacity(); ++i) buf.push_back(static_cast<unsigned char>(i * 7 + 1));
  }
  ASSERT_EQ(buf.size(), buf.capacity());
  for (std::size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], static_cast<unsigned char>(i * 7 + 1)) << i;
  { const util::FreshPagesAhead small(buf.data(), util::FreshPagesAhead::kFrom - 1); }
  { const util::FreshPagesAhead none(nullptr, 0); }
}

}  // namespace
