/*
 * Turns the bytes of a WAV upload into samples by walking its RIFF chunks in file order. The
 * format chunk has to pass its check before the data chunk is reached, and the first data chunk
 * ends the walk. Every refusal throws, so the code after a check can rely on it. The integer
 * readers do not check bounds: their callers first make sure that the bytes are there.
 */
#include "wav_reader.h"

#include "api_error.h"

#include <cstring>

namespace {

// Begins with a space because it is appended to a finished sentence.
const char* const EXPECTED = " 16 kHz 모노 16비트 PCM WAV 파일을 보내주세요.";

std::uint32_t u32(const std::string& b, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
    // Little-endian whatever the host. The top byte is widened first, since shifting 0x80 or more
    // by 24 would not fit a signed int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}

std::uint16_t u16(const std::string& b, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

[[noreturn]] void reject(const std::string& what) {
    throw ApiError(400, what + EXPECTED);
}

const std::uint16_t FORMAT_PCM = 1;
const std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

void check_format(const std::string& b, std::size_t at, std::uint32_t size) {
    if (size < 16)
        reject("WAV 형식 정보(fmt)가 손상되었습니다.");
    // Offsets within the chunk: format 0, channels 2, rate 4, bits 14. Bytes 8 to 13 are not
    // looked at.
    std::uint16_t format = u16(b, at);
    // WAVE_FORMAT_EXTENSIBLE carries the real format in the first two bytes of its sub-format GUID.
    if (format == FORMAT_EXTENSIBLE && size >= 40)
        format = u16(b, at + 24);
    const std::uint16_t channels = u16(b, at + 2);
    const std::uint32_t rate = u32(b, at + 4);
    const std::uint16_t bits = u16(b, at + 14);
    if (format != FORMAT_PCM)
        reject("PCM이 아닌 압축 형식(코드 " + std::to_string(format) + ")의 WAV는 받을 수 없습니다.");
    if (channels != 1)
        reject("모노 음성만 받을 수 있습니다(받은 파일: " + std::to_string(channels) + "채널).");
    if (rate != WAV_SAMPLE_RATE)
        reject("샘플링 주파수가 맞지 않습니다(받은 파일: " + std::to_string(rate) + " Hz).");
    if (bits != 16)
        reject("16비트 음성만 받을 수 있습니다(받은 파일: " + std::to_string(bits) + "비트).");
}

} // namespace

std::vector<std::int16_t> read_wav_samples(const std::string& b) {
    // The size test comes first so that both comparisons stay inside the string. The RIFF size in
    // bytes 4 to 7 is not used.
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
        reject("WAV 파일이 아닙니다.");
    bool have_format = false;
    std::size_t at = 12;
    // A chunk header takes 8 bytes; having them all also keeps `available` from wrapping below
    // zero.
    while (at + 8 <= b.size()) {
        const std::string id = b.substr(at, 4);
        const std::uint32_t declared = u32(b, at + 4);
        const std::size_t body = at + 8;
        const std::size_t available = b.size() - body;
        if (id == "fmt ") {
            if (declared > available)
                reject("WAV 형식 정보(fmt)가 잘려 있습니다.");
            check_format(b, body, declared);
            have_format = true;
        } else if (id == "data") {
            if (!have_format)
                reject("WAV 형식 정보(fmt)가 음성 데이터보다 먼저 와야 합니다.");
            // Recorders that stream write a placeholder size; take what actually arrived.
            const std::size_t size = std::min<std::size_t>(declared, available) & ~std::size_t(1);
            // Nothing to hear is refused rather than decoded and counted as a use.
            if (size == 0)
                reject("WAV 파일에 음성 데이터가 없습니다(길이 0).");
            // The size is even by now: 101 bytes present under a larger declared size give 100
            // bytes, so 50 samples.
            std::vector<std::int16_t> samples(size / 2);
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = static_cast<std::int16_t>(u16(b, body + 2 * i));
            return samples;
        }
        if (declared > available)
            break;
        // A 5-byte body at 20 puts the next header at 26. Padding may step one past the end, which
        // the loop condition catches.
        at = body + declared + (declared & 1); // chunks are padded to an even size
    }
    reject(have_format ? "WAV 파일에 음성 데이터(data)가 없습니다." : "WAV 형식 정보(fmt)가 없습니다.");
}
