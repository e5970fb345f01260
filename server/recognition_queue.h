#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Runs recognitions on threads of its own, never on the threads that serve HTTP, so login and status
// keep answering while every decoder is busy. It holds a fixed number of places, `workers` running and
// `max_waiting` waiting: a request takes a place once its whole audio has arrived and gives it back when
// it is over, so a full service refuses at once instead of piling up uploads, and a client that sends
// slowly holds no place while it sends. The audio held by the places is bounded too (`max_bytes`): a
// place for more is refused like a full queue. Each user has a share of at most `per_user` uploads at once,
// taken before the audio is read, so that no one user can take every place. A job waits at most
// `max_wait` for a worker, and a job whose client has gone is dropped unrun. The job is engine-neutral
// (any recognizer's call), so every engine shares the same places.
class RecognitionQueue {
public:
    enum class Outcome { done, client_gone, timed_out, stopped };

    RecognitionQueue(int workers, int max_waiting, std::chrono::milliseconds max_wait, int per_user,
                     std::size_t max_bytes);
    ~RecognitionQueue();
    RecognitionQueue(const RecognitionQueue&) = delete;
    RecognitionQueue& operator=(const RecognitionQueue&) = delete;

    // One upload of `user`'s in the share; false when the user has `per_user` already. Each successful
    // take_share() is matched by one give_back_share().
    bool take_share(std::int64_t user);
    void give_back_share(std::int64_t user);
    int per_user() const { return per_user_; }

    // Takes a place for an upload of `bytes`; false when all are taken or the audio held would exceed
    // `max_bytes` (one upload alone is always let in, however large). Each successful enter() is matched
    // by one leave() with the same bytes.
    bool enter(std::size_t bytes);
    void leave(std::size_t bytes);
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
    const int per_user_;
    const std::size_t max_bytes_;
    std::map<std::int64_t, int> shares_; // users with uploads under way, and how many
    std::size_t bytes_held_ = 0;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable job_done_;
    std::deque<std::shared_ptr<Job>> waiting_;
    int taken_ = 0;
    bool stopped_ = false;
    std::vector<std::thread> workers_;
};
