/*
 * Hands each job its own copy of a handle whose shared state outlives the host, so a late queue()
 * still finds a valid mutex and flag.
 */
#include "worker_host.h"

#include <QMetaObject>
#include <thread>

void WorkerHost::HandOver::queue(std::function<void()> fn) const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->open)
        QMetaObject::invokeMethod(shared_->receiver, std::move(fn), Qt::QueuedConnection);
}

WorkerHost::WorkerHost(QObject* receiver) {
    hand_over_.shared_ = std::make_shared<HandOver::Shared>();
    hand_over_.shared_->receiver = receiver;
}

WorkerHost::~WorkerHost() {
    // Waits for a queue() call already past its check to finish posting before destruction goes
    // on.
    std::lock_guard<std::mutex> lock(hand_over_.shared_->mutex);
    hand_over_.shared_->open = false;
}

void WorkerHost::start(std::function<void(const HandOver&)> job) {
    std::thread([hand_over = hand_over_, job = std::move(job)] { job(hand_over); }).detach();
}
