#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>

// Runs blocking jobs (service calls) on detached threads of their own and hands their outcome back
// to the GUI thread. Quitting never waits for a job: once the host is gone, late outcomes are dropped.
class WorkerHost {
public:
    // What a job may do with its outcome.
    class HandOver {
    public:
        // Queues `fn` to the receiver's thread, unless the host is gone.
        void queue(std::function<void()> fn) const;

    private:
        friend class WorkerHost;
        struct Shared {
            std::mutex mutex;
            QObject* receiver = nullptr;
            bool open = true;
        };
        std::shared_ptr<Shared> shared_;
    };

    explicit WorkerHost(QObject* receiver);
    ~WorkerHost();
    WorkerHost(const WorkerHost&) = delete;
    WorkerHost& operator=(const WorkerHost&) = delete;

    void start(std::function<void(const HandOver&)> job);

private:
    HandOver hand_over_;
};
