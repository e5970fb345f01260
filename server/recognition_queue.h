#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Runs recognitions on threads of its own, never on the threads that serve HTTP, so login and status
// keep answering while every decoder is busy. It holds a fixed number of places, `workers` running and
// `max_waiting` waiting: a request takes a place before its audio is read and gives it back when it
// is over, so a full service refuses at once instead of piling up uploads. A job waits at most
// `max_wait` for a worker, and a job whose client has gone is dropped unrun. The job is engine-neutral
// (any recognizer's call), so every engine shares the same places.
class RecognitionQueue {
public:
    enum class Outcome { done, client_gone, timed_out, stopped };

    RecognitionQueue(int workers, int max_waiting, std::chrono::milliseconds max_wait);
    ~RecognitionQueue();
    RecognitionQueue(const RecognitionQueue&) = delete;
    RecognitionQueue& operator=(const RecognitionQueue&) = delete;

    // Takes a place; false when all are taken. Each successful enter() is matched by one leave().
    bool enter();
    void leave();
    int places() const { return places_; }
    int taken();

    // Runs `work` on a worker thread and waits for it; rethrows what it throws. `client_gone` is asked
    // while the job waits and once more just before it would run: when it says yes the job is dropped.
    Outcome run(std::function<void()> work, std::function<bool()> client_gone);

    // Drops the waiting jobs and ends the workers once their running jobs are done.
    void stop();

private:
    struct Job;
    void _work();

    const int places_;
    const std::chrono::milliseconds max_wait_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable job_done_;
    std::deque<std::shared_ptr<Job>> waiting_;
    int taken_ = 0;
    bool stopped_ = false;
    std::vector<std::thread> workers_;
};
