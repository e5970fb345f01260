#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class WaylandConnection;
struct zwlr_data_control_device_v1;
struct zwlr_data_control_offer_v1;
struct zwlr_data_control_source_v1;

// The clipboard through the compositor's data-control protocol, which needs neither a window nor a
// focus: the program owns the clipboard from its connection's thread, which hands the text to every
// program that asks, and reads the clipboard whoever owns it. Wayland clipboard content lives as long as
// its owner: it goes with the program unless someone takes it over.
class WaylandClipboard {
public:
    // `connection` must offer data-control and outlive this object. Throws UserError.
    explicit WaylandClipboard(WaylandConnection& connection);
    ~WaylandClipboard();
    WaylandClipboard(const WaylandClipboard&) = delete;
    WaylandClipboard& operator=(const WaylandClipboard&) = delete;

    // Takes the clipboard with `utf8` as its text; `secret` marks it for clipboard managers
    // ("x-kde-passwordManagerHint"). Throws UserError.
    void put(const QByteArray& utf8, bool secret);
    // Puts `utf8` on the clipboard while it is still the program's; false when someone else took it.
    bool replace_if_owned(const QByteArray& utf8);

    // How many times other programs fetched the text of the current content.
    quint64 fetches();
    bool wait_for_fetch(quint64 seen, std::chrono::milliseconds timeout);
    // The content worth keeping after the program ends: still the program's and not secret.
    std::optional<QByteArray> content_to_keep();
    // Waits until someone else took the clipboard (or the display went away); false after `timeout`.
    bool wait_until_lost(std::chrono::milliseconds timeout);
    void wait_until_lost();

    // The clipboard's text, read from its owner (the program included) through a pipe; empty when it
    // holds no text. Throws UserError when the owner does not answer in time.
    QString text();

private:
    struct Shared;
    struct Source;
    void _take(const QByteArray& utf8, bool secret);
    static void _send(void* data, zwlr_data_control_source_v1* source, const char* mime, int32_t fd);
    static void _cancelled(void* data, zwlr_data_control_source_v1* source);
    static void _data_offer(void* data, zwlr_data_control_device_v1* device,
                            zwlr_data_control_offer_v1* offer);
    static void _selection(void* data, zwlr_data_control_device_v1* device,
                           zwlr_data_control_offer_v1* offer);
    static void _finished(void* data, zwlr_data_control_device_v1* device);
    void _lost();
    static void _mark_lost(Shared& shared);

    WaylandConnection& connection_;
    std::shared_ptr<Shared> shared_;

    // Connection thread only.
    zwlr_data_control_device_v1* device_ = nullptr;
    Source* source_ = nullptr; // the program's current content, while the clipboard is the program's
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers_; // with their types
    zwlr_data_control_offer_v1* selection_ = nullptr;
};
