// Figures of the microphone recorder on the fake microphones of the tests:
// - CPU time of the capture thread per minute of audio (real-time paced device),
// - heap memory per second of audio (file device, no pacing),
// - wall time of stop() (real-time paced device).
// Usage: bench_audio_recorder [seconds of paced audio for the CPU figure, default 60]
#include "audio_recorder.h"
#include "fake_mic.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <vector>

namespace {

// Measures an AudioRecorder fed by fake microphones and prints memory, stop and CPU figures. The
// memory part runs first on a file-fed microphone; the stop and CPU parts follow on a second,
// paced one, if it can be had. Each part polls duration_sec() through wait_for to learn that audio
// has arrived before it takes its readings. CPU time is charged per thread: the process's task
// list from before start() is set against the list after the first audio, and counters are read as
// differences.
QSet<QString> thread_ids() {
    const QStringList ids =
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return QSet<QString>(ids.begin(), ids.end());
}

QString thread_name(const QString& tid) {
    QFile file(QStringLiteral("/proc/self/task/%1/comm").arg(tid));
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll()).trimmed();
}

// Nanoseconds the thread has run on a CPU.
qint64 thread_cpu_ns(const QString& tid) {
    QFile file(QStringLiteral("/proc/self/task/%1/schedstat").arg(tid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    // The run time is the first of the space-separated fields: "5000000 1200 37" gives 5000000. An
    // empty read gives 0.
    return file.readAll().split(' ').value(0).toLongLong();
}

qint64 process_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// uordblks counts the bytes in use inside malloc's arenas, hblkhd those in blocks it mapped
// separately. Large buffers may land in either, so both are summed.
size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The duration is tested before the clock, so audio that is already there gives true even with a
// timeout of 0.
bool wait_for(AudioRecorder& recorder, double seconds, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (recorder.duration_sec() < seconds) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QThread::msleep(1);
    }
    return true;
}

void cpu_per_minute(int seconds) {
    AudioRecorder recorder;
    // Has to be taken before start(), or the recorder's own threads would count as old ones.
    const QSet<QString> before = thread_ids();
    QElapsedTimer wall;
    wall.start();
    recorder.start();
    if (!wait_for(recorder, 0.001, 30000)) {
        std::printf("cpu: no audio arrived\n");
        return;
    }
    const qint64 startup_ms = wall.elapsed();
    QSet<QString> started = thread_ids() - before;
    std::vector<std::pair<QString, qint64>> threads;
    for (const QString& tid : started)
        threads.emplace_back(tid, thread_cpu_ns(tid));
    // The baselines are read after the first block, which keeps the start-up cost out of the
    // per-minute figures.
    const qint64 process_at_first_block = process_cpu_ns();
    const double audio_at_first_block = recorder.duration_sec();

    QThread::sleep(ulong(seconds));
    const double audio = recorder.duration_sec() - audio_at_first_block;
    const qint64 process_ns = process_cpu_ns() - process_at_first_block;
    std::printf("cpu: first block after %lld ms; then %.1f s of audio\n", static_cast<long long>(startup_ms),
                audio);
    for (const auto& [tid, at_first_block] : threads) {
        // With 120000000 ns over 60 s of audio, the line below prints 120.0 ms per minute and, as
        // 1e9 ns in a second is 100 %, 0.200 % of a core.
        const qint64 ns = thread_cpu_ns(tid) - at_first_block;
        const QString name = thread_name(tid);
        // The pulse client library runs its own main loop thread; the other new thread is the capture thread.
        const char* role = name == QLatin1String("threaded-ml") ? "audio library thread" : "capture thread";
        std::printf("cpu: %-20s (%s): %.1f ms per minute of audio = %.3f %% of one core; %.1f ms during "
                    "start-up\n",
                    role, qPrintable(name), ns / 1e6 / audio * 60, ns / 1e7 / audio, at_first_block / 1e6);
    }
    std::printf(
        "cpu: whole process (bench thread sleeping): %.1f ms per minute of audio = %.3f %% of one core\n",
        process_ns / 1e6 / audio * 60, process_ns / 1e7 / audio);
    recorder.stop();
}

void stop_time(int runs) {
    AudioRecorder recorder;
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        recorder.start();
        // Stop at different points of a block.
        if (!wait_for(recorder, 0.5, 30000))
            break;
        // Gives 0, 7, 14 and so on up to 63 ms for ten runs, which spreads the stops over one 64
        // ms block.
        QThread::usleep(ulong(7000 * i % 64000));
        QElapsedTimer timer;
        timer.start();
        recorder.stop();
        ms.push_back(timer.nsecsElapsed() / 1e6);
    }
    if (ms.empty()) {
        std::printf("stop: no audio arrived\n");
        return;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("stop: %zu runs: min %.1f ms, median %.1f ms, max %.1f ms (one block is 64 ms)\n", ms.size(),
                ms.front(), ms[ms.size() / 2], ms.back());
}

void memory_per_second(FakeMic& mic) {
    // Ten minutes of distinct samples; the file device hands them over as fast as they are read.
    QByteArray samples(600 * 32000, Qt::Uninitialized);
    quint32 seed = 1;
    for (int i = 0; i < samples.size(); i += 2) {
        // The unsigned state wraps around. Both bytes of a sample come from its upper half, since
        // the low bits of such a generator repeat quickly.
        seed = seed * 1664525u + 1013904223u;
        samples[i] = char(seed >> 16);
        samples[i + 1] = char(seed >> 24);
    }
    mic.feed_file(samples);
    samples = QByteArray();

    AudioRecorder recorder;
    recorder.stop();
    const size_t idle = heap_in_use();
    std::vector<std::pair<double, double>> points;
    for (double target : {10.0, 60.0, 300.0}) {
        recorder.start();
        wait_for(recorder, target, 120000);
        int wav_size = 0;
        {
            // The WAV is gone at the end of this block, before the heap is read, so `held` leaves
            // it out.
            const QByteArray wav = recorder.stop();
            wav_size = wav.size();
        }
        const double seconds = recorder.duration_sec();
        const double held = double(heap_in_use()) - double(idle);
        std::printf("memory: %.1f s of audio held: %.0f bytes = %.1f bytes per second (+ the WAV, %d bytes, "
                    "while the caller keeps it)\n",
                    seconds, held, held / seconds, wav_size);
        points.emplace_back(seconds, held);
    }
    // A line through the first and last points: 330000 bytes at 10 s and 9610000 at 300 s give
    // 9280000 / 290 = 32000 bytes per second and a fixed part of 10000.
    const double slope =
        (points.back().second - points.front().second) / (points.back().first - points.front().first);
    std::printf("memory: %.1f bytes per second of audio + %.0f bytes\n", slope,
                points.back().second - slope * points.back().first);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 60;

    {
        FakeMic mic;
        memory_per_second(mic);
    }
    FakeMic mic;
    QString why;
    if (!mic.feed_pulse(&why)) {
        std::printf("no real-time fake microphone (%s): CPU and stop figures skipped\n", qPrintable(why));
        return 0;
    }
    stop_time(10);
    cpu_per_minute(seconds);
    return 0;
}
