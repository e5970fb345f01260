#include "audio_recorder.h"

#include "errors.h"

#include <QtEndian>

#include "platform/quiet_audio_backends.h"

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>

namespace {

// How long stop() waits for the capture thread's last read.
constexpr std::chrono::seconds STOP_WAIT{2};

// PortAudio's set-up and tear-down are not thread-safe, and a capture thread whose read hung past the
// stop wait releases its own stream and instance later, while a new recording may be opening. Only these
// calls are serialised; the reads never take the lock.
std::mutex& portaudio_mutex() {
    static std::mutex mutex;
    return mutex;
}

QString portaudio_text(PaError error) {
    QString text = QString::fromUtf8(Pa_GetErrorText(error));
    if (error == paUnanticipatedHostError) {
        const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
        if (info && info->errorText && *info->errorText)
            text += QStringLiteral(": ") + QString::fromUtf8(info->errorText);
    }
    return text;
}

void append_u16(QByteArray& out, quint16 value) {
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}

void append_u32(QByteArray& out, quint32 value) {
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

} // namespace

void AudioBlocks::append(const char* block) {
    const int n = count_.load();
    const int slot = n % BLOCKS_PER_SEGMENT;
    if (slot == 0)
        segments_.emplace_back(new char[BLOCKS_PER_SEGMENT * BLOCK_BYTES]);
    std::memcpy(segments_.back().get() + slot * BLOCK_BYTES, block, BLOCK_BYTES);
    count_.store(n + 1);
}

void AudioBlocks::append_to(QByteArray& out) const {
    int left = count_.load();
    for (const auto& segment : segments_) {
        const int blocks = std::min(left, BLOCKS_PER_SEGMENT);
        out.append(segment.get(), blocks * BLOCK_BYTES);
        left -= blocks;
    }
}

void AudioBlocks::clear() {
    segments_.clear();
    segments_.shrink_to_fit();
    count_.store(0);
}

// One initialisation of PortAudio, terminated when the last owner lets go.
class AudioRecorder::PortAudioInstance {
public:
    PortAudioInstance() {
        platform::quiet_audio_backends();
        std::lock_guard<std::mutex> lock(portaudio_mutex());
        const PaError error = Pa_Initialize();
        if (error != paNoError)
            throw UserError(QStringLiteral("오디오 장치를 초기화할 수 없습니다: ") + portaudio_text(error));
    }
    ~PortAudioInstance() {
        std::lock_guard<std::mutex> lock(portaudio_mutex());
        Pa_Terminate();
    }
    PortAudioInstance(const PortAudioInstance&) = delete;
    PortAudioInstance& operator=(const PortAudioInstance&) = delete;
};

// A running input stream on the default input device. It keeps its instance alive, so that whichever
// thread lets go last closes the stream before the instance is terminated.
class AudioRecorder::InputStream {
public:
    explicit InputStream(std::shared_ptr<PortAudioInstance> instance) : instance_(std::move(instance)) {
        std::lock_guard<std::mutex> lock(portaudio_mutex());
        if (Pa_GetDefaultInputDevice() == paNoDevice)
            throw UserError(QStringLiteral("마이크를 열 수 없습니다: 입력 장치가 없습니다 (") +
                            portaudio_text(paDeviceUnavailable) + QStringLiteral(")"));
        PaError error = Pa_OpenDefaultStream(&stream_, CHANNELS, 0, FORMAT, RATE, CHUNK, nullptr, nullptr);
        if (error != paNoError)
            throw UserError(QStringLiteral("마이크를 열 수 없습니다: ") + portaudio_text(error));
        error = Pa_StartStream(stream_);
        if (error != paNoError) {
            const QString text = portaudio_text(error);
            Pa_CloseStream(stream_);
            throw UserError(QStringLiteral("마이크 녹음을 시작할 수 없습니다: ") + text);
        }
    }
    ~InputStream() {
        // A stream whose device failed may refuse to stop or close; the recording is kept regardless.
        std::lock_guard<std::mutex> lock(portaudio_mutex());
        Pa_StopStream(stream_);
        Pa_CloseStream(stream_);
    }
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    PaStream* get() const { return stream_; }

private:
    std::shared_ptr<PortAudioInstance> instance_;
    PaStream* stream_ = nullptr;
};

// Decides who owns a read that outlives the stop wait. The capture thread marks each read; stop() may
// take over a marked read, and then the thread releases the stream itself when the read returns and
// never touches the recorder again.
struct AudioRecorder::ReadGate {
    enum State { BETWEEN_READS, IN_READ, ABANDONED };
    std::atomic<int> state{BETWEEN_READS};
    std::promise<void> ended;
};

AudioRecorder::AudioRecorder(int max_blocks)
    : longest_blocks_(qMax(1, max_blocks)), max_blocks_(longest_blocks_) {}

void AudioRecorder::set_max_blocks(int blocks) {
    // Read by the capture thread, which the next start() creates after this.
    max_blocks_ = qBound(1, blocks, longest_blocks_);
}

AudioRecorder::~AudioRecorder() {
    _end_capture();
}

void AudioRecorder::start() {
    _end_capture(); // only a caller's mistake leaves one running; it must not leak a thread
    frames.clear();
    limit_reached_.store(false);
    recording.store(true);
    try {
        auto pa = std::make_shared<PortAudioInstance>();
        sample_width = int(Pa_GetSampleSize(FORMAT));
        auto stream = std::make_shared<InputStream>(pa);
        auto gate = std::make_shared<ReadGate>();
        _thread_ended = gate->ended.get_future();
        _thread = std::thread(&AudioRecorder::_record, this, stream, gate);
        _pa = std::move(pa);
        _stream = std::move(stream);
        _gate = std::move(gate);
    } catch (const UserError&) {
        recording.store(false);
        throw;
    } catch (const std::system_error& e) {
        recording.store(false);
        throw UserError(QStringLiteral("녹음을 시작할 수 없습니다: ") + QString::fromLocal8Bit(e.what()));
    }
}

QByteArray AudioRecorder::stop() {
    _end_capture();
    return _build_wav();
}

double AudioRecorder::duration_sec() const {
    return double(frames.count()) * CHUNK / RATE;
}

void AudioRecorder::_record(std::shared_ptr<InputStream> stream, std::shared_ptr<ReadGate> gate) {
    alignas(qint16) std::array<char, AudioBlocks::BLOCK_BYTES> block;
    while (recording.load()) {
        gate->state.store(ReadGate::IN_READ);
        const PaError error = Pa_ReadStream(stream->get(), block.data(), CHUNK);
        int expected = ReadGate::IN_READ;
        if (!gate->state.compare_exchange_strong(expected, ReadGate::BETWEEN_READS)) {
            // stop() gave up on this read and the recorder may be gone or recording again: release the
            // stream and its instance here, once, and leave.
            stream.reset();
            return;
        }
        // An overflow lost samples before this block, but the block itself is good.
        if (error != paNoError && error != paInputOverflowed)
            break;
        frames.append(block.data());
        if (frames.count() >= max_blocks_) {
            limit_reached_.store(true);
            if (limit_handler_)
                limit_handler_();
            break;
        }
    }
    gate->ended.set_value();
}

void AudioRecorder::_end_capture() {
    recording.store(false);
    if (_thread.joinable()) {
        bool ended = _thread_ended.wait_for(STOP_WAIT) == std::future_status::ready;
        while (!ended) {
            // Take over a read that hangs; a thread between reads is about to see the flag and end.
            int expected = ReadGate::IN_READ;
            if (_gate->state.compare_exchange_strong(expected, ReadGate::ABANDONED))
                break;
            ended = _thread_ended.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready;
        }
        if (ended)
            _thread.join();
        else
            _thread.detach();
    }
    _gate.reset();
    _stream.reset();
    _pa.reset();
}

QByteArray AudioRecorder::_build_wav() const {
    const quint32 data_size = quint32(frames.count()) * AudioBlocks::BLOCK_BYTES;
    QByteArray wav;
    wav.reserve(int(44 + data_size));
    wav.append("RIFF", 4);
    append_u32(wav, 36 + data_size);
    wav.append("WAVE", 4);
    wav.append("fmt ", 4);
    append_u32(wav, 16);
    append_u16(wav, 1); // PCM
    append_u16(wav, CHANNELS);
    append_u32(wav, RATE);
    append_u32(wav, quint32(RATE * CHANNELS * sample_width));
    append_u16(wav, quint16(CHANNELS * sample_width));
    append_u16(wav, quint16(8 * sample_width));
    wav.append("data", 4);
    append_u32(wav, data_size);
    frames.append_to(wav);
    return wav;
}
