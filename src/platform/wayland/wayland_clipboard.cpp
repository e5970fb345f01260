#include "platform/wayland/wayland_clipboard.h"

#include "errors.h"
#include "platform/wayland/wayland_connection.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <wayland-client.h>

#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char* const WRITE_FAILED = "클립보드에 텍스트를 넣을 수 없습니다.";
const char* const READ_FAILED = "클립보드를 읽을 수 없습니다. 클립보드를 가진 프로그램이 응답하지 않습니다.";

// The text types, in the order they are asked for: the first ones say UTF-8 outright.
const char* const TEXT_TYPES[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};
const char* const SECRET_HINT_TYPE = "x-kde-passwordManagerHint";
// A clipboard owner that does not answer within this long is taken as broken.
constexpr milliseconds READ_TIMEOUT{2000};
// A reader that stops taking the text is given up after this long without progress.
constexpr milliseconds WRITE_TIMEOUT{5000};

bool _is_text_type(const char* mime) {
    return std::any_of(std::begin(TEXT_TYPES), std::end(TEXT_TYPES),
                       [mime](const char* type) { return !std::strcmp(type, mime); });
}

// Writes all of `data` to `fd` and closes it; false when the reader went away or stopped reading.
bool _write_all(int fd, const QByteArray& data) {
    // A reader that closes its end early must not end the program with SIGPIPE: blocked here, the
    // signal stays with this short-lived thread and write() reports EPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    qsizetype written = 0;
    bool complete = true;
    while (written < data.size()) {
        const ssize_t n = write(fd, data.constData() + written, size_t(data.size() - written));
        if (n > 0) {
            written += n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            complete = false;
            break;
        }
        pollfd pfd{fd, POLLOUT, 0};
        if (poll(&pfd, 1, int(WRITE_TIMEOUT.count())) <= 0) {
            complete = false;
            break;
        }
    }
    close(fd);
    return complete;
}

} // namespace

// What callers and the writers share with the connection's thread.
struct WaylandClipboard::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool owned = false;
    quint64 generation = 0;
    quint64 fetches = 0;
    QByteArray content;
    bool secret = false;
};

// One content the program offered; answered for as long as the compositor asks.
struct WaylandClipboard::Source {
    WaylandClipboard* clipboard;
    zwlr_data_control_source_v1* source;
    QByteArray content;
    bool secret;
    quint64 generation;
};

WaylandClipboard::WaylandClipboard(WaylandConnection& connection)
    : connection_(connection), shared_(std::make_shared<Shared>()) {
    connection_.call([this] {
        if (!connection_.data_control() || !connection_.seat())
            throw UserError(WRITE_FAILED);
        static const zwlr_data_control_device_v1_listener listener = {&WaylandClipboard::_data_offer,
                                                                      &WaylandClipboard::_selection,
                                                                      &WaylandClipboard::_finished, nullptr};
        device_ =
            zwlr_data_control_manager_v1_get_data_device(connection_.data_control(), connection_.seat());
        zwlr_data_control_device_v1_add_listener(device_, &listener, this);
        connection_.roundtrip();
    });
    // Held by the task itself: the connection may break after this object is gone.
    connection_.on_broken([shared = shared_] { _mark_lost(*shared); });
}

WaylandClipboard::~WaylandClipboard() {
    try {
        connection_.call([this] {
            for (auto& offer : offers_)
                zwlr_data_control_offer_v1_destroy(offer.first);
            offers_.clear();
            if (source_) {
                zwlr_data_control_source_v1_destroy(source_->source);
                delete source_;
                source_ = nullptr;
            }
            if (device_)
                zwlr_data_control_device_v1_destroy(device_);
            device_ = nullptr;
            connection_.roundtrip();
        });
    } catch (const UserError&) {
        // The connection is gone: so is everything made on it.
    }
}

void WaylandClipboard::_take(const QByteArray& utf8, bool secret) {
    if (!device_)
        throw UserError(WRITE_FAILED);
    quint64 generation;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->owned = true;
        generation = ++shared_->generation;
        shared_->fetches = 0;
        shared_->content = utf8;
        shared_->secret = secret;
        shared_->changed.notify_all();
    }
    static const zwlr_data_control_source_v1_listener listener = {&WaylandClipboard::_send,
                                                                  &WaylandClipboard::_cancelled};
    auto* source =
        new Source{this, zwlr_data_control_manager_v1_create_data_source(connection_.data_control()), utf8,
                   secret, generation};
    zwlr_data_control_source_v1_add_listener(source->source, &listener, source);
    for (const char* type : TEXT_TYPES)
        zwlr_data_control_source_v1_offer(source->source, type);
    if (secret)
        zwlr_data_control_source_v1_offer(source->source, SECRET_HINT_TYPE);
    // The earlier source stays until the compositor cancels it: destroyed first, it would leave the
    // clipboard empty for a moment, which clipboard managers fill with their last entry.
    source_ = source;
    zwlr_data_control_device_v1_set_selection(device_, source->source);
    if (!connection_.roundtrip())
        throw UserError(WRITE_FAILED);
}

void WaylandClipboard::put(const QByteArray& utf8, bool secret) {
    connection_.call([this, utf8, secret] { _take(utf8, secret); });
}

bool WaylandClipboard::replace_if_owned(const QByteArray& utf8) {
    // Shared, not on this stack: a task that outlives a timed-out call must not write into it.
    auto replaced = std::make_shared<bool>(false);
    connection_.call([this, utf8, replaced] {
        // A copy by someone else may be on its way: its cancellation of the program's source is
        // handled first.
        connection_.roundtrip();
        if (!source_)
            return;
        // The types offered are fixed with the source: the restored text, no secret, needs a new one.
        _take(utf8, false);
        *replaced = true;
    });
    return *replaced;
}

quint64 WaylandClipboard::fetches() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->fetches;
}

bool WaylandClipboard::wait_for_fetch(quint64 seen, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->changed.wait_for(lock, timeout, [&] { return shared_->fetches > seen || !shared_->owned; });
    return shared_->owned && shared_->fetches > seen;
}

std::optional<QByteArray> WaylandClipboard::content_to_keep() {
    try {
        connection_.call([this] { connection_.roundtrip(); });
    } catch (const UserError&) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (!shared_->owned || shared_->secret)
        return std::nullopt;
    return shared_->content;
}

bool WaylandClipboard::wait_until_lost(milliseconds timeout) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    return shared_->changed.wait_for(lock, timeout, [&] { return !shared_->owned; });
}

void WaylandClipboard::wait_until_lost() {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return !shared_->owned; });
}

QString WaylandClipboard::text() {
    auto reading = std::make_shared<std::pair<int, std::string>>(-1, std::string());
    connection_.call([this, reading] {
        // The selection events of a copy made just now are taken in first.
        connection_.roundtrip();
        if (!selection_)
            return;
        const std::vector<std::string>& offered = offers_[selection_];
        for (const char* type : TEXT_TYPES) {
            if (std::find(offered.begin(), offered.end(), type) == offered.end())
                continue;
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) < 0)
                throw UserError(READ_FAILED);
            zwlr_data_control_offer_v1_receive(selection_, type, ends[1]);
            close(ends[1]);
            wl_display_flush(connection_.display());
            *reading = {ends[0], type};
            return;
        }
    });
    const int fd = reading->first;
    if (fd < 0)
        return {}; // empty, or an image, a list of files: no text
    // Read here, while the connection's thread answers should the program itself be the owner.
    QByteArray data;
    Clock::time_point deadline = Clock::now() + READ_TIMEOUT;
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        pollfd pfd{fd, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, int(left)) <= 0) {
            close(fd);
            throw UserError(READ_FAILED);
        }
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            data.append(buffer, int(n));
            deadline = Clock::now() + READ_TIMEOUT;
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            close(fd);
            throw UserError(READ_FAILED);
        }
    }
    close(fd);
    return reading->second == "STRING" ? QString::fromLatin1(data) : QString::fromUtf8(data);
}

void WaylandClipboard::_send(void* data, zwlr_data_control_source_v1*, const char* mime, int32_t fd) {
    auto* source = static_cast<Source*>(data);
    QByteArray answer;
    const bool text = _is_text_type(mime);
    if (text)
        answer = source->content;
    else if (source->secret && !std::strcmp(mime, SECRET_HINT_TYPE))
        answer = "secret";
    // Written on a thread of its own: a slow reader must hold up neither the other readers nor the
    // program's own requests.
    std::thread([fd, answer, text, shared = source->clipboard->shared_, generation = source->generation] {
        if (!_write_all(fd, answer) || !text)
            return;
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->generation == generation) {
            ++shared->fetches;
            shared->changed.notify_all();
        }
    }).detach();
}

void WaylandClipboard::_cancelled(void* data, zwlr_data_control_source_v1* handle) {
    auto* source = static_cast<Source*>(data);
    WaylandClipboard* self = source->clipboard;
    // The program's own earlier sources are cancelled by its next one; only the current one's
    // cancellation means someone else took the clipboard.
    if (self->source_ == source) {
        self->source_ = nullptr;
        self->_lost();
    }
    zwlr_data_control_source_v1_destroy(handle);
    delete source;
}

void WaylandClipboard::_data_offer(void* data, zwlr_data_control_device_v1*,
                                   zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<WaylandClipboard*>(data);
    static const zwlr_data_control_offer_v1_listener listener = {
        [](void* data, zwlr_data_control_offer_v1* offer, const char* mime) {
            static_cast<WaylandClipboard*>(data)->offers_[offer].push_back(mime);
        }};
    self->offers_[offer];
    zwlr_data_control_offer_v1_add_listener(offer, &listener, self);
}

void WaylandClipboard::_selection(void* data, zwlr_data_control_device_v1*,
                                  zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<WaylandClipboard*>(data);
    if (self->selection_ && self->selection_ != offer) {
        zwlr_data_control_offer_v1_destroy(self->selection_);
        self->offers_.erase(self->selection_);
    }
    self->selection_ = offer;
}

void WaylandClipboard::_finished(void* data, zwlr_data_control_device_v1* device) {
    auto* self = static_cast<WaylandClipboard*>(data);
    zwlr_data_control_device_v1_destroy(device);
    self->device_ = nullptr;
    self->_lost();
}

void WaylandClipboard::_lost() {
    _mark_lost(*shared_);
}

void WaylandClipboard::_mark_lost(Shared& shared) {
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.owned = false;
    shared.content.clear(); // a dictation should not linger in memory once it is off the clipboard
    shared.secret = false;
    shared.changed.notify_all();
}
