// The lane kernel with AVX-512 (F and BW): 64 lanes to a vector, a whole
// block in one.
#include "../platform.hpp"
#include "kernels.hpp"

#if defined(MURVEX_X86)
#include <immintrin.h>

#include <bit>
#include <cstring>

#include "target.hpp"
#include "x86_features.hpp"

namespace murvex::detail::avx512 {

// Reads the AVX-512 BW flag, which x86_features sets only when the CPU reports F and BW and XCR0
// shows the ZMM and mask state saved.
bool available() noexcept { return x86_features().avx512bw; }

MURVEX_TARGET_BEGIN("avx2,avx512f,avx512bw")

struct V {
    using Vec = __m512i;
    using Mask = std::uint64_t;
    static constexpr std::size_t LANES = 64;
    static constexpr int PACK = 4;
#ifndef MURVEX_PREFETCH_ROWS
    // Rows to prefetch ahead by default; a build can set MURVEX_PREFETCH_ROWS to change it.
    static constexpr std::size_t PREFETCH_ROWS = 64;
#else
    static constexpr std::size_t PREFETCH_ROWS = MURVEX_PREFETCH_ROWS;
#endif
    static Vec zero() { return _mm512_setzero_si512(); }
    static Vec set1(std::uint8_t b) { return _mm512_set1_epi8(static_cast<char>(b)); }
    static Vec load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
    static void store(std::uint8_t* p, Vec v) { _mm512_storeu_si512(p, v); }
    static Vec and_(Vec a, Vec b) { return _mm512_and_si512(a, b); }
    static Vec or_(Vec a, Vec b) { return _mm512_or_si512(a, b); }
    static Vec add(Vec a, Vec b) { return _mm512_add_epi8(a, b); }
    static Vec min(Vec a, Vec b) { return _mm512_min_epu8(a, b); }
    // The compare yields a bit mask; movm widens it back to 0xFF or 0x00 bytes so it combines with
    // and_ and or_.
    static Vec eq(Vec a, Vec b) { return _mm512_movm_epi8(_mm512_cmpeq_epi8_mask(a, b)); }
    static Vec lo_nibble(Vec x) { return _mm512_and_si512(x, set1(0x0F)); }
    // No 8-bit shift exists, so a 16-bit shift pulls the next byte's low bits into the top nibble
    // and the mask drops them: bytes AB, CD shift to 0x0CDA, and low byte DA & 0F gives 0A.
    static Vec hi_nibble(Vec x) { return _mm512_and_si512(_mm512_srli_epi16(x, 4), set1(0x0F)); }
    static Vec top_bit(Vec v) { return _mm512_and_si512(_mm512_srli_epi16(v, 7), set1(1)); }
    // Looks up only within each 128-bit part, which is why LanePattern repeats its 16 entries in
    // every 16 bytes.
    static Vec shuffle(Vec table, Vec index) { return _mm512_shuffle_epi8(table, index); }
    static Mask mask_of(Vec v) { return _mm512_movepi8_mask(v); }
    static bool any(Vec a, Vec b) { return _mm512_test_epi8_mask(a, b) != 0; }
    static Vec bytes_of(Mask mask) { return _mm512_movm_epi8(mask); }
};

#include "body.inc"

MURVEX_TARGET_END

MURVEX_TARGET_BEGIN("avx2,avx512f,avx512bw,avx512vbmi")

// gather_lanes (kernels.hpp), a row at a time: one byte permute and a masked store.
void gather_lanes_vbmi(const std::uint8_t* from, const std::uint8_t* lanes, std::size_t count,
                       std::size_t rows, std::uint8_t* to) noexcept {
    // count must be at most LANES; entries past it stay 0 and are masked off by kept.
    alignas(64) std::uint8_t index[LANES] = {};
    std::memcpy(index, lanes, count);
    const __m512i take = _mm512_load_si512(index);
    // A shift by 64 is undefined, so a full count takes all ones; count 3 gives 0b111.
    const __mmask64 kept = count == LANES ? ~__mmask64{0} : (__mmask64{1} << count) - 1;
    // Byte j of row r gets from[r * LANES + lanes[j]]; bytes of `to` past count are left
    // unwritten.
    for (std::size_t r = 0; r < rows; ++r)
        _mm512_mask_storeu_epi8(
            to + r * LANES, kept,
            _mm512_maskz_permutexvar_epi8(kept, take, _mm512_loadu_si512(from + r * LANES)));
}

MURVEX_TARGET_END

}  // namespace murvex::detail::avx512

#endif
