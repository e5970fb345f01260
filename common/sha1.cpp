/*
 * Computes SHA-1 over data that arrives in pieces of any size. update() gathers bytes into 64-byte
 * blocks and _block() folds each full block into the five state words. hex_digest() feeds the
 * padding through update() as well, so it changes the state and must come last.
 */
#include "sha1.h"

#include <algorithm>
#include <cstring>

namespace {

// `bits` must be 1 to 31, since a shift by 32 is undefined. rotl(0x80000001, 1) gives 3.
std::uint32_t rotl(std::uint32_t value, int bits) {
    return (value << bits) | (value >> (32 - bits));
}

} // namespace

Sha1::Sha1() : state_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u} {}

void Sha1::_block(const unsigned char* block) {
    std::uint32_t w[80];
    // Words are read big-endian by shifts, so the host's byte order doesn't matter.
    for (int i = 0; i < 16; ++i)
        w[i] = std::uint32_t(block[4 * i]) << 24 | std::uint32_t(block[4 * i + 1]) << 16 |
               std::uint32_t(block[4 * i + 2]) << 8 | std::uint32_t(block[4 * i + 3]);
    for (int i = 16; i < 80; ++i)
        w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f = 0;
        std::uint32_t k = 0;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
}

void Sha1::update(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    length_ += size;
    if (buffered_ > 0) {
        // With 60 bytes buffered and 10 arriving, 4 complete the block and 6 go on to the code
        // below.
        const std::size_t take = std::min(size, buffer_.size() - buffered_);
        std::memcpy(buffer_.data() + buffered_, bytes, take);
        buffered_ += take;
        bytes += take;
        size -= take;
        if (buffered_ < buffer_.size())
            return;
        _block(buffer_.data());
        buffered_ = 0;
    }
    for (; size >= 64; bytes += 64, size -= 64)
        _block(bytes);
    // The buffer is empty here, so the rest (under 64 bytes) goes to its start.
    std::memcpy(buffer_.data(), bytes, size);
    buffered_ = size;
}

std::string Sha1::hex_digest() {
    // Taken before padding, because update() adds the padding bytes to length_ too.
    const std::uint64_t bits = length_ * 8;
    const unsigned char one = 0x80;
    update(&one, 1);
    const unsigned char zero = 0;
    // Leaves exactly 8 bytes for the length. After "abc", the 0x80 makes 4 and 52 zeros follow;
    // from 60 bytes, the zeros run over into a second block.
    while (buffered_ != 56)
        update(&zero, 1);
    unsigned char tail[8];
    for (int i = 0; i < 8; ++i)
        tail[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    update(tail, sizeof tail);
    static const char HEX[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint32_t word : state_) {
        for (int shift = 28; shift >= 0; shift -= 4)
            hex += HEX[(word >> shift) & 0xF];
    }
    return hex;
}

std::string sha1_hex(std::string_view data) {
    Sha1 sha1;
    sha1.update(data);
    return sha1.hex_digest();
}
