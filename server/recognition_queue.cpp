/*
 * Runs recognition jobs on a fixed set of worker threads while each requesting thread blocks in
 * run() until its job ends or is dropped. Admission is separate: run() does not call take_share()
 * or enter(), so callers take these beforehand and return them with give_back_share() and leave().
 * One mutex guards the counters, the waiting list and the job states; the work itself runs without
 * it.
 */
#include "recognition_queue.h"

#include <algorithm>

namespace {

// How often a waiting request looks whether its client is still there.
const std::chrono::milliseconds CLIENT_CHECK_INTERVAL{250};

} // namespace

// Shared by the requester and the worker. The state changes under the queue's mutex; outcome and
// error are written by the worker while the job is running and read only after it is finished, so
// they need no lock of their own.
struct RecognitionQueue::Job {
    enum class State { waiting, running, finished };
    std::function<void()> work;
    std::function<bool()> client_gone;
    State state = State::waiting;
    Outcome outcome = Outcome::done;
    std::exception_ptr error;
};

// Running and waiting requests share one count: 2 workers and 8 waiting make 10 places.
RecognitionQueue::RecognitionQueue(int workers, int max_waiting, std::chrono::milliseconds max_wait,
                                   int per_user, std::size_t max_bytes)
    : places_(workers + max_waiting), max_wait_(max_wait), per_user_(per_user), max_bytes_(max_bytes) {
    for (int i = 0; i < workers; ++i)
        workers_.emplace_back([this] { _work(); });
}

RecognitionQueue::~RecognitionQueue() {
    stop();
}

bool RecognitionQueue::take_share(std::int64_t user) {
    std::lock_guard<std::mutex> lock(mutex_);
    int& uploads = shares_[user];
    if (uploads >= per_user_)
        return false;
    ++uploads;
    return true;
}

void RecognitionQueue::give_back_share(std::int64_t user) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto share = shares_.find(user);
    // The entry is erased at zero so that the map does not keep every user who ever uploaded.
    if (share != shares_.end() && --share->second <= 0)
        shares_.erase(share);
}

bool RecognitionQueue::enter(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || taken_ >= places_)
        return false;
    // With nobody inside, a request of any size is admitted, otherwise one above the limit could
    // never run. The inner min keeps the unsigned subtraction from wrapping after such a request:
    // with a limit of 100 and 130 held, 0 is left; with 70 held, 30 fits and 31 does not.
    if (taken_ > 0 && bytes > max_bytes_ - std::min(bytes_held_, max_bytes_))
        return false;
    ++taken_;
    bytes_held_ += bytes;
    return true;
}

int RecognitionQueue::taken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
}

void RecognitionQueue::leave(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    --taken_;
    bytes_held_ -= std::min(bytes, bytes_held_);
}

// Returns only when the job has finished or has left the waiting list, so work may refer to the
// caller's locals. An exception from work is rethrown here, in the caller's thread.
RecognitionQueue::Outcome RecognitionQueue::run(std::function<void()> work,
                                                std::function<bool()> client_gone) {
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    job->client_gone = std::move(client_gone);
    const auto deadline = std::chrono::steady_clock::now() + max_wait_;
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_)
        return Outcome::stopped;
    waiting_.push_back(job);
    work_ready_.notify_one();
    while (job->state != Job::State::finished) {
        job_done_.wait_for(lock, CLIENT_CHECK_INTERVAL);
        // Once a worker has taken the job it can no longer be dropped, so the deadline limits the
        // time spent waiting, not the decoding.
        if (job->state != Job::State::waiting)
            continue;
        Outcome dropped = Outcome::done;
        if (stopped_)
            dropped = Outcome::stopped;
        else if (job->client_gone())
            dropped = Outcome::client_gone;
        else if (std::chrono::steady_clock::now() >= deadline)
            dropped = Outcome::timed_out;
        if (dropped != Outcome::done) {
            // The state is still waiting and the mutex is held, so the job is certain to be in the
            // list.
            waiting_.erase(std::find(waiting_.begin(), waiting_.end(), job));
            return dropped;
        }
    }
    if (job->error)
        std::rethrow_exception(job->error);
    return job->outcome;
}

// Jobs already running are completed, since join() waits for them; waiting ones are given up by
// their own run() calls. The lock is released before joining because workers need it to finish.
void RecognitionQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_)
            return;
        stopped_ = true;
    }
    work_ready_.notify_all();
    job_done_.notify_all();
    for (auto& t : workers_)
        t.join();
}

void RecognitionQueue::_work() {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_ready_.wait(lock, [&] { return stopped_ || !waiting_.empty(); });
            // Stopping comes before remaining work, so jobs still in the list are not started.
            if (stopped_)
                return;
            job = waiting_.front();
            waiting_.pop_front();
            job->state = Job::State::running;
        }
        // Checked again here: a client that left while its job waited must not be decoded nor counted.
        if (job->client_gone()) {
            job->outcome = Outcome::client_gone;
        } else {
            try {
                job->work();
            } catch (...) {
                // Kept for run() to rethrow; an exception leaving the thread would end the
                // process.
                job->error = std::current_exception();
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job->state = Job::State::finished;
        }
        // All requesters wait on the same condition variable, so waking just one could reach the
        // wrong one.
        job_done_.notify_all();
    }
}
