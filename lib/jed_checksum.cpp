// The fuse file reader's record of the checksums: the transmission sum of every byte from the STX
// to the ETX with the four digits stated after the ETX, and the fuse checksum field, for the
// checks that decide whether a file is fit to be programmed.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "jed_internal.h"

namespace jed_text {
namespace {

// Adds to the transmission sum the bytes of a line up to and including its first ETX, and counts
// among them the bytes with the high bit set; returns how many bytes that was (`size` when the
// line holds no ETX). Every line of a fuse file passes through here, so it takes many bytes at a
// time, until a group that holds an ETX byte; the bytes from there on are taken one at a time.
size_t SumToEndOfText(const char* p_bytes, size_t size, JedFileFacts* p_facts) {
  uint32_t sum = 0;
  uint32_t high = 0;
  size_t done = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: the sum of absolute differences from zero adds each half's bytes
  // into a 64-bit lane, and the same of each byte's high bit counts the high bytes.
  const __m128i zero = _mm_setzero_si128();
  const __m128i ones = _mm_set1_epi8(1);
  const __m128i etx = _mm_set1_epi8(kEndOfText);
  __m128i sums = zero;
  __m128i highs = zero;
  for (; size - done >= 16; done += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_bytes + done));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, etx)) != 0) break;
    sums = _mm_add_epi64(sums, _mm_sad_epu8(bytes, zero));
    highs = _mm_add_epi64(highs, _mm_sad_epu8(_mm_and_si128(_mm_srli_epi16(bytes, 7), ones), zero));
  }
  sum += static_cast<uint32_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  high += static_cast<uint32_t>(_mm_cvtsi128_si32(highs)) +
          static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(highs, 8)));
#else
  // Eight bytes at a time: each word's bytes are added pairwise into four 16-bit lanes, which 128
  // words cannot overflow (128 * 510 < 65536), and its high bits into eight 8-bit lanes
  // (128 < 256); the lanes are folded after every 128 words.
  constexpr uint64_t kEvenBytes = 0x00FF00FF00FF00FF;
  constexpr uint64_t kLowBits = 0x0101010101010101;
  constexpr uint64_t kHighBits = 0x8080808080808080;
  constexpr uint64_t kEtxBytes = kLowBits * static_cast<uint8_t>(kEndOfText);
  bool etx_ahead = false;
  while (size - done >= 8 && !etx_ahead) {
    const size_t block = (size - done) / 8 < 128 ? (size - done) / 8 : 128;
    uint64_t lanes = 0;
    uint64_t high_lanes = 0;
    size_t i = 0;
    for (; i < block; ++i) {
      uint64_t word;
      std::memcpy(&word, p_bytes + done + 8 * i, sizeof(word));
      // A zero byte in word ^ ETX marks an ETX in the word.
      const uint64_t x = word ^ kEtxBytes;
      if (((x - kLowBits) & ~x & kHighBits) != 0) {
        etx_ahead = true;
        break;
      }
      lanes += (word & kEvenBytes) + ((word >> 8) & kEvenBytes);
      high_lanes += (word >> 7) & kLowBits;
    }
    sum += static_cast<uint32_t>((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) +
                                 ((lanes >> 32) & 0xFFFF) + (lanes >> 48));
    // The eight byte lanes add up in the top byte of the product.
    high += static_cast<uint32_t>((high_lanes * kLowBits) >> 56);
    done += 8 * i;
  }
#endif
  for (; done < size; ++done) {
    const uint8_t byte = static_cast<uint8_t>(p_bytes[done]);
    sum += byte;
    high += byte >> 7;
    if (byte == static_cast<uint8_t>(kEndOfText)) {
      ++done;
      break;
    }
  }
  p_facts->transmission_sum = static_cast<uint16_t>(p_facts->transmission_sum + sum);
  p_facts->transmission_high_bytes += high;
  return done;
}


}  // namespace

// Records an ETX in the line just read, and sums the bytes up to it.
void ScanForEndOfText(const char* p_bytes, size_t size) {
  JedFileFacts& facts = jed_file_facts;
  facts.line_after_end_of_text = facts.etx_seen;
  if (facts.etx_seen) return;
  const size_t summed = SumToEndOfText(p_bytes, size, &facts);
  const bool etx_here = summed > 0 && p_bytes[summed - 1] == kEndOfText;
  if (!etx_here) {
    // getline leaves a line feed, if any, last.
    if (size > 0 && p_bytes[size - 1] == '\n') {
      if (size > 1 && p_bytes[size - 2] == '\r') {
        ++facts.transmission_crlf_line_ends;
      } else {
        ++facts.transmission_lf_line_ends;
      }
    }
    return;
  }
  facts.etx_seen = true;
  // The transmission checksum: four hexadecimal digits right after the ETX.
  const char* p_digits = p_bytes + summed;
  const size_t available = size - summed;
  uint32_t stated = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (i >= available || DigitValue(p_digits[i]) >= 16) return;
    stated = stated * 16 + static_cast<uint32_t>(DigitValue(p_digits[i]));
  }
  facts.transmission_checksum_present = true;
  facts.transmission_checksum_stated = static_cast<uint16_t>(stated);
}

// A fuse checksum field at the start of a line: C, four hexadecimal digits and '*'.
void NoteFuseChecksumField(const JedLine* p_line) {
  if (p_line->length < 6 || p_line->buffer[0] != 'C' || p_line->buffer[5] != kFieldTerminator) {
    return;
  }
  uint32_t stated = 0;
  for (int i = 1; i <= 4; ++i) {
    const int digit = DigitValue(p_line->buffer[i]);
    if (digit >= 16) return;
    stated = stated * 16 + static_cast<uint32_t>(digit);
  }
  jed_file_facts.fuse_checksum_present = true;
  jed_file_facts.fuse_checksum_stated = static_cast<uint16_t>(stated);
}

}  // namespace jed_text
