#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// SHA-1 (FIPS 180-4), only to check downloaded files against their published sums: the published
// model list gives SHA-1, and neither libsodium nor the C++ library has it.
class Sha1 {
public:
    Sha1();
    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    // The digest in lowercase hex; the object is spent afterwards.
    std::string hex_digest();

private:
    void _block(const unsigned char* block);

    std::array<std::uint32_t, 5> state_;
    std::array<unsigned char, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0; // bytes hashed so far
};

// The SHA-1 of `data` in lowercase hex.
std::string sha1_hex(std::string_view data);
