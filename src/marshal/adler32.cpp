#include "marshal/adler32.hpp"

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qpf::marshal {
namespace {

constexpr std::uint32_t kMod = 65521;
// The most bytes after which b, starting below kMod, cannot overflow 32 bits;
// a multiple of 16.
constexpr std::size_t kBlock = 5552;

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Adds `n` bytes (at most kBlock) to the sums without reducing them: eight
// bytes at a time as one weighted sum, which gives the same a and b at every
// eighth byte without the byte-to-byte dependency.
void add_scalar(std::uint32_t& a_sum, std::uint32_t& b_sum, const unsigned char* p, std::size_t n) {
  // Local sums: stores through the references could alias the bytes, which
  // would force a reload of every byte after each step.
  std::uint32_t a = a_sum;
  std::uint32_t b = b_sum;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const unsigned char* q = p + i;
    b += 8 * a + 8u * q[0] + 7u * q[1] + 6u * q[2] + 5u * q[3] + 4u * q[4] + 3u * q[5] + 2u * q[6] +
         q[7];
    a += 0u + q[0] + q[1] + q[2] + q[3] + q[4] + q[5] + q[6] + q[7];
  }
  for (; i < n; ++i) {
    a += p[i];
    b += a;
  }
  a_sum = a;
  b_sum = b;
}

#if defined(__SSE2__)
std::uint32_t lane_sum(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
}

// Adds the 16-byte chunks of `n` bytes (a multiple of 16, at most kBlock).
// For chunks c with byte sums S_c and weighted sums W_c (weights 16 down to
// 1): a grows by the sum of all S_c, and b by 16 a for every chunk, plus
// 16 times the S of every earlier chunk, plus W_c.
void add_chunks(std::uint32_t& a, std::uint32_t& b, const unsigned char* p, std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i weights_first = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i weights_second = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  __m128i sums = zero;      // S of the chunks so far, in two lanes
  __m128i earlier = zero;   // the running S before each chunk, summed
  __m128i weighted = zero;  // W of the chunks so far, in four lanes
  for (std::size_t i = 0; i < n; i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    earlier = _mm_add_epi32(earlier, sums);
    sums = _mm_add_epi32(sums, _mm_sad_epu8(chunk, zero));
    weighted =
        _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(chunk, zero), weights_first));
    weighted =
        _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(chunk, zero), weights_second));
  }
  const std::uint64_t chunks = n / 16;
  const std::uint64_t new_b = b + 16 * (chunks * a + lane_sum(earlier)) + lane_sum(weighted);
  a = static_cast<std::uint32_t>((a + std::uint64_t{lane_sum(sums)}) % kMod);
  b = static_cast<std::uint32_t>(new_b % kMod);
}
#endif

// Runs `add_block(a, b, p, n)` over `bytes` in blocks of at most kBlock
// bytes, reducing the sums after each, and gives the checksum, starting
// from the sum `start` of the bytes before them.
template <typename AddBlock>
std::uint32_t sum_in_blocks(std::string_view bytes, AddBlock add_block, std::uint32_t start = 1) {
  std::uint32_t a = start & 0xFFFF;
  std::uint32_t b = start >> 16;
  const unsigned char* p = bytes_of(bytes);
  for (std::size_t left = bytes.size(); left > 0;) {
    const std::size_t n = left < kBlock ? left : kBlock;
    add_block(a, b, p, n);
    a %= kMod;
    b %= kMod;
    p += n;
    left -= n;
  }
  return (b << 16) | a;
}

}  // namespace

std::uint32_t adler32_portable(std::string_view bytes) { return sum_in_blocks(bytes, add_scalar); }

std::uint32_t adler32(std::string_view bytes) { return adler32_continue(1, bytes); }

std::uint32_t adler32_continue(std::uint32_t sum, std::string_view bytes) {
#if defined(__SSE2__)
  // SSE2 is part of every x86-64 processor.
  return sum_in_blocks(
      bytes,
      [](std::uint32_t& a, std::uint32_t& b, const unsigned char* p, std::size_t n) {
        const std::size_t vector_part = n & ~std::size_t{15};
        add_chunks(a, b, p, vector_part);
        add_scalar(a, b, p + vector_part, n - vector_part);
      },
      sum);
#else
  return sum_in_blocks(bytes, add_scalar, sum);
#endif
}

}  // namespace qpf::marshal
