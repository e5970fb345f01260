#pragma once

#include <QByteArray>

#include <portaudio.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

// The blocks of one recording, in capture order, each 2048 bytes. They are kept in segments of several
// blocks, so that a recording costs its 32,000 bytes a second and almost nothing on top.
// One thread appends; count() may be read from any thread.
class AudioBlocks {
public:
    static constexpr int BLOCK_BYTES = 2048;

    void append(const char* block); // BLOCK_BYTES bytes
    int count() const { return count_.load(); }
    void append_to(QByteArray& out) const;
    void clear();

private:
    static constexpr int BLOCKS_PER_SEGMENT = 32;

    std::vector<std::unique_ptr<char[]>> segments_;
    std::atomic<int> count_{0};
};

// Records the default microphone as 16 kHz mono 16-bit audio and hands the recording back as an
// in-memory WAV file. start() and stop() are called on one thread (the GUI thread); capture runs on a
// thread of its own, with a fresh PortAudio instance per recording. stop() waits at most 2 s for the
// read in progress; a read that hangs longer keeps its stream, and the capture thread releases the stream
// and its instance when that read returns (the stream is never closed under a read).
class AudioRecorder {
public:
    static constexpr int CHUNK = 1024; // frames per read: 64 ms
    static constexpr PaSampleFormat FORMAT = paInt16;
    static constexpr int CHANNELS = 1;
    static constexpr int RATE = 16000;
    // The longest recording, in blocks: its WAV plus the form fields stays under the 25 MiB the speech
    // service accepts (about 13 minutes 37 seconds).
    static constexpr int MAX_BLOCKS = (25 * 1024 * 1024 - 64 * 1024 - 44) / AudioBlocks::BLOCK_BYTES;

    explicit AudioRecorder(int max_blocks = MAX_BLOCKS);
    ~AudioRecorder();
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    // Begins a recording and returns at once. Throws UserError when the microphone cannot be opened;
    // the recorder is then left ready for another start().
    void start();
    // Ends the recording (if one runs) and returns the whole WAV file. Calling it again returns the same.
    QByteArray stop();
    // Seconds of audio captured so far; stays valid after stop().
    double duration_sec() const;
    // Whether the recording reached the longest length and stopped capturing; what it holds is kept.
    bool limit_reached() const { return limit_reached_.load(); }
    // Limits the recordings from the next start() on to `blocks` (never beyond the constructor's
    // `max_blocks`), e.g. to what the user's plan lets the service transcribe.
    void set_max_blocks(int blocks);
    // Called on the capture thread, once per recording, when it reaches the longest length.
    void set_limit_handler(std::function<void()> handler) { limit_handler_ = std::move(handler); }

private:
    class PortAudioInstance;
    class InputStream;
    struct ReadGate;

    void _record(std::shared_ptr<InputStream> stream, std::shared_ptr<ReadGate> gate);
    void _end_capture();
    QByteArray _build_wav() const;

    AudioBlocks frames;
    std::atomic<bool> recording{false};
    std::shared_ptr<PortAudioInstance> _pa;
    std::shared_ptr<InputStream> _stream;
    std::thread _thread;
    std::shared_ptr<ReadGate> _gate;
    std::future<void> _thread_ended;
    int sample_width = 2;
    const int longest_blocks_;
    int max_blocks_;
    std::atomic<bool> limit_reached_{false};
    std::function<void()> limit_handler_;
};
