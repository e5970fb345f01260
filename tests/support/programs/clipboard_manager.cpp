// A clipboard manager in a process of its own, for the tests of the hand-over at the program's exit. It
// owns CLIPBOARD_MANAGER; asked to convert it to SAVE_TARGETS, it fetches the CLIPBOARD's targets and then
// their data from the clipboard's owner, takes the CLIPBOARD, serves the saved data from then on and only
// then answers the request. Prints "ready" once it owns CLIPBOARD_MANAGER, "request" for each SAVE_TARGETS
// request, then "saved <target>=<bytes> ..." or "failed". Runs until killed.
//   ondel_clipboard_manager              one conversion per target
//   ondel_clipboard_manager --multiple   all targets in one MULTIPLE conversion
//   ondel_clipboard_manager --silent     never answers a request (a manager that hangs)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// The owner answers within milliseconds; a large text in increments takes a few hundred.
constexpr auto REPLY_TIMEOUT = std::chrono::seconds(5);

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// One target's data as the owner gave it.
struct Data {
    Atom type = None;
    int format = 8;
    std::string bytes; // format 32 comes as longs on the client side, as Xlib hands it out
};

// Works on one thread. run() hands out the incoming requests, and while _save() waits for the
// clipboard's owner, _wait() takes just the events it looks for and leaves the others queued for
// run(). One window plays every part: it owns both selections, receives the converted data and
// yields the server times.
class Manager {
public:
    Manager(Display* display, bool multiple, bool silent);
    bool own_manager_selection();
    void run();

private:
    void _on_request(const XSelectionRequestEvent& request);
    void _save(const XSelectionRequestEvent& request);
    std::vector<Atom> _targets_to_save(const XSelectionRequestEvent& request);
    void _fetch_each(const std::vector<Atom>& targets, Time time);
    void _fetch_multiple(const std::vector<Atom>& targets, Time time);
    bool _convert(Atom target, Atom property, Time time, Atom& answered);
    bool _read(Atom property, Data& out);
    bool _take(Atom property, Data& out);
    bool _wait(const std::function<bool(const XEvent&)>& match, XEvent& event);
    void _serve(const XSelectionRequestEvent& request);
    Time _server_time();
    std::string _name(Atom atom);
    static void _send(Display* display, const XSelectionRequestEvent& request, Atom property);

    // Not owned: main() keeps the connection open for longer than the manager exists.
    Display* d_;
    bool multiple_, silent_;
    Window window_;
    Atom clipboard_, manager_, save_targets_, targets_, timestamp_, multiple_atom_, incr_, atom_pair_;
    Atom delete_, insert_property_, insert_selection_, data_property_, pairs_property_, time_property_;
    // True from the moment a save has won the CLIPBOARD until another client takes it or the next
    // save begins; _serve() refuses clipboard requests while it is false.
    bool owns_clipboard_ = false;
    // Keyed by target. The map also decides which targets are offered to those who paste.
    std::map<Atom, Data> saved_;
};

// The window is never mapped and takes no drawing. It needs PropertyChangeMask, because both
// _server_time() and the transfers in increments wait for PropertyNotify events on it.
Manager::Manager(Display* display, bool multiple, bool silent)
    : d_(display), multiple_(multiple), silent_(silent) {
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(d_, DefaultRootWindow(d_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                            CopyFromParent, CWEventMask, &attributes);
    auto intern = [this](const char* name) { return XInternAtom(d_, name, False); };
    clipboard_ = intern("CLIPBOARD");
    manager_ = intern("CLIPBOARD_MANAGER");
    save_targets_ = intern("SAVE_TARGETS");
    targets_ = intern("TARGETS");
    timestamp_ = intern("TIMESTAMP");
    multiple_atom_ = intern("MULTIPLE");
    incr_ = intern("INCR");
    atom_pair_ = intern("ATOM_PAIR");
    delete_ = intern("DELETE");
    insert_property_ = intern("INSERT_PROPERTY");
    insert_selection_ = intern("INSERT_SELECTION");
    data_property_ = intern("_MANAGER_DATA");
    pairs_property_ = intern("_MANAGER_PAIRS");
    time_property_ = intern("_MANAGER_TIME");
}

// Has to succeed before run(). The owner is asked for again after the claim, since the server
// ignores a claim with an outdated time and another client may have been quicker.
bool Manager::own_manager_selection() {
    if (XGetSelectionOwner(d_, manager_) != None)
        return false; // another manager runs
    XSetSelectionOwner(d_, manager_, window_, _server_time());
    return XGetSelectionOwner(d_, manager_) == window_;
}

void Manager::run() {
    for (;;) {
        XEvent event;
        XNextEvent(d_, &event);
        if (event.type == SelectionRequest) {
            // Requests for both selections arrive here, because the same window owns them.
            _on_request(event.xselectionrequest);
        } else if (event.type == SelectionClear && event.xselectionclear.selection == clipboard_) {
            owns_clipboard_ = false;
            saved_.clear();
        }
        XFlush(d_);
    }
}

// A request for the CLIPBOARD goes on to _serve(). On the manager selection only SAVE_TARGETS is
// carried out; other targets are refused at once. In silent mode the request is printed but gets
// no answer, which leaves the requestor waiting.
void Manager::_on_request(const XSelectionRequestEvent& request) {
    if (request.selection != manager_) {
        _serve(request);
        return;
    }
    if (request.target != save_targets_) {
        _send(d_, request, None);
        return;
    }
    std::printf("request\n");
    std::fflush(stdout);
    if (!silent_)
        _save(request);
}

// Fetches everything while the old owner is still there, then takes the CLIPBOARD, reports on
// standard output and answers last. The requestor may exit as soon as it has the answer, so
// answering earlier could lose the data.
void Manager::_save(const XSelectionRequestEvent& request) {
    const Time time = request.time;
    saved_.clear();
    owns_clipboard_ = false;
    const std::vector<Atom> targets = _targets_to_save(request);
    if (multiple_)
        _fetch_multiple(targets, time);
    else
        _fetch_each(targets, time);
    // One fetched target is enough; those the owner did not deliver are simply absent from the
    // report.
    bool ok = !saved_.empty();
    if (ok) {
        XSetSelectionOwner(d_, clipboard_, window_, _server_time());
        // Asking for the owner again shows whether the claim held.
        ok = owns_clipboard_ = XGetSelectionOwner(d_, clipboard_) == window_;
    }
    if (ok) {
        std::printf("saved");
        for (const auto& [target, data] : saved_)
            std::printf(" %s=%zu", _name(target).c_str(), data.bytes.size());
        std::printf("\n");
    } else {
        saved_.clear();
        std::printf("failed\n");
    }
    std::fflush(stdout);
    _send(d_, request, ok ? request.property : None);
}

// Gives the targets worth fetching, in the order listed; empty when neither the request nor the
// owner names one.
std::vector<Atom> Manager::_targets_to_save(const XSelectionRequestEvent& request) {
    std::vector<Atom> listed;
    // The requestor may name the targets in the request's property; otherwise they are asked of the owner.
    Data data;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* raw = nullptr;
    // The length counts 32-bit units, so LONG_MAX / 4 asks for the whole property without
    // overflowing the byte count. It is read without deleting, as it belongs to the requestor's
    // window.
    if (request.property != None &&
        XGetWindowProperty(d_, request.requestor, request.property, 0, LONG_MAX / 4, False, XA_ATOM, &type,
                           &format, &items, &after, &raw) == Success &&
        type == XA_ATOM && raw) {
        const auto* atoms = reinterpret_cast<const Atom*>(raw);
        listed.assign(atoms, atoms + items);
    }
    if (raw)
        XFree(raw);
    Atom answered = None;
    if (listed.empty() && _convert(targets_, data_property_, request.time, answered) &&
        _read(answered, data) && data.type == XA_ATOM) {
        const auto* atoms = reinterpret_cast<const Atom*>(data.bytes.data());
        // Each atom takes the size of a long here: with 8-byte longs, 24 bytes are 3 atoms.
        listed.assign(atoms, atoms + data.bytes.size() / sizeof(Atom));
    }
    std::vector<Atom> wanted;
    for (Atom target : listed) {
        // These describe the selection or act on it and carry no content to keep. Asking for
        // DELETE would even tell the owner to remove what it has selected.
        const Atom skipped[] = {targets_, timestamp_,       multiple_atom_,   save_targets_,
                                delete_,  insert_property_, insert_selection_};
        if (std::find(std::begin(skipped), std::end(skipped), target) == std::end(skipped))
            wanted.push_back(target);
    }
    return wanted;
}

// Uses one property for all targets in turn, which works because _read() empties it before the
// next conversion. A target that is refused or times out is skipped, and the rest are still tried.
void Manager::_fetch_each(const std::vector<Atom>& targets, Time time) {
    for (Atom target : targets) {
        Data data;
        Atom answered = None;
        if (_convert(target, data_property_, time, answered) && _read(answered, data))
            saved_[target] = data;
    }
}

// Asks for all targets in one conversion, each with a property of its own. For two targets A and B
// the list reads A, _MANAGER_DATA_0, B, _MANAGER_DATA_1, which makes four items.
void Manager::_fetch_multiple(const std::vector<Atom>& targets, Time time) {
    std::vector<Atom> pairs;
    for (size_t i = 0; i < targets.size(); ++i) {
        const Atom property = XInternAtom(d_, ("_MANAGER_DATA_" + std::to_string(i)).c_str(), False);
        // Clears what an earlier save may have left, so old data cannot pass for a new answer.
        XDeleteProperty(d_, window_, property);
        pairs.push_back(targets[i]);
        pairs.push_back(property);
    }
    if (pairs.empty())
        return;
    XChangeProperty(d_, window_, pairs_property_, atom_pair_, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    Atom answered = None;
    if (!_convert(multiple_atom_, pairs_property_, time, answered))
        return;
    // The owner wrote back the pairs, with None for each target it did not give.
    Data written;
    if (!_take(pairs_property_, written) || written.format != 32)
        return;
    const auto* result = reinterpret_cast<const Atom*>(written.bytes.data());
    const size_t count = written.bytes.size() / sizeof(Atom);
    // Walks the list in steps of two; the i + 1 check keeps a list of odd length from being read
    // past its end.
    for (size_t i = 0; i + 1 < count; i += 2) {
        Data data;
        // _read() also handles a target that arrives in increments, so each pair is fetched
        // completely before the next.
        if (result[i + 1] != None && _read(result[i + 1], data))
            saved_[result[i]] = data;
    }
}

// Asks the clipboard's owner for one target and waits for the notice. On success answered is the
// property that holds the data; None stands for both a refusal and a timeout.
bool Manager::_convert(Atom target, Atom property, Time time, Atom& answered) {
    // Removes stale data first. For MULTIPLE the property has to stay, since it carries the list
    // of pairs to the owner.
    if (target != multiple_atom_)
        XDeleteProperty(d_, window_, property);
    XConvertSelection(d_, clipboard_, target, property, window_, time);
    XEvent event;
    const bool replied = _wait(
        [&](const XEvent& e) {
            // Comparing the target too keeps a late answer to a conversion that timed out from
            // being taken for this one.
            return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                   e.xselection.selection == clipboard_ && e.xselection.target == target;
        },
        event);
    answered = replied ? event.xselection.property : None;
    return answered != None;
}

// Collects the complete data of one conversion, whether it came in one property or in pieces.
// False when the property is missing or a piece does not arrive in time.
bool Manager::_read(Atom property, Data& out) {
    if (!_take(property, out))
        return false;
    if (out.type != incr_)
        return true;
    // In increments: each deletion of the property (done by _take) asks for the next piece; the empty
    // piece ends it.
    out.bytes.clear();
    for (;;) {
        // REPLY_TIMEOUT applies to each wait, not to the whole transfer, so a large text may take
        // longer in total. The first notice can be the one for the INCR marker, which is already
        // taken; _take() then finds nothing and the loop waits again.
        XEvent event;
        const bool arrived = _wait(
            [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window_ &&
                       e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
            },
            event);
        if (!arrived)
            return false;
        Data piece;
        if (!_take(property, piece))
            continue; // a notice of a piece already taken
        if (piece.bytes.empty())
            return true;
        out.type = piece.type;
        out.format = piece.format;
        out.bytes += piece.bytes;
    }
}

// Reads a property of the own window and deletes it in the same request, which is also the signal
// for the next increment. A missing property gives false, while one that exists but is empty gives
// true with no bytes; _read() relies on this difference to see the end.
bool Manager::_take(Atom property, Data& out) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* raw = nullptr;
    const int status = XGetWindowProperty(d_, window_, property, 0, LONG_MAX / 4, True, AnyPropertyType,
                                          &type, &format, &items, &after, &raw);
    std::unique_ptr<unsigned char, int (*)(void*)> owned(raw, XFree);
    if (status != Success || type == None)
        return false;
    // The size of an item in this process's memory, not on the wire: format 32 comes as longs, so
    // 3 items take 24 bytes where a long has 8.
    const size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
    out.type = type;
    out.format = format;
    out.bytes = raw ? std::string(reinterpret_cast<const char*>(raw), items * unit) : std::string();
    return true;
}

// Removes the first event that fits and leaves all others in the queue in their order. match runs
// inside Xlib's search of that queue, so it must only compare fields and must not call Xlib
// itself.
bool Manager::_wait(const std::function<bool(const XEvent&)>& match, XEvent& event) {
    // Xlib takes a plain function pointer, so the predicate captures nothing and receives match
    // through the pointer argument.
    auto predicate = [](Display*, XEvent* e, XPointer arg) -> Bool {
        return (*reinterpret_cast<const std::function<bool(const XEvent&)>*>(arg))(*e) ? True : False;
    };
    const Clock::time_point deadline = Clock::now() + REPLY_TIMEOUT;
    while (
        !XCheckIfEvent(d_, &event, predicate,
                       reinterpret_cast<XPointer>(const_cast<std::function<bool(const XEvent&)>*>(&match)))) {
        // Checked after the queue, so an event that has already arrived is still taken at the
        // deadline.
        if (Clock::now() >= deadline)
            return false;
        pollfd fd{ConnectionNumber(d_), POLLIN, 0};
        // Sleeps until the connection has something to read, but no longer than 10 ms, so that the
        // deadline is noticed.
        poll(&fd, 1, 10);
    }
    return true;
}

// Answers a paste from the saved data. The data is written to the requestor's window before the
// notice goes out, because the requestor reads it as soon as it is told.
void Manager::_serve(const XSelectionRequestEvent& request) {
    // Old clients may name no property; by the selection convention the target's atom then serves
    // as one.
    const Atom property = request.property == None ? request.target : request.property;
    if (request.selection != clipboard_ || !owns_clipboard_) {
        _send(d_, request, None);
        return;
    }
    if (request.target == targets_) {
        // TARGETS itself is offered along with the saved ones, so the list is never empty.
        std::vector<Atom> offered{targets_};
        for (const auto& entry : saved_)
            offered.push_back(entry.first);
        XChangeProperty(d_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(offered.data()), static_cast<int>(offered.size()));
        _send(d_, request, property);
        return;
    }
    const auto found = saved_.find(request.target);
    if (found == saved_.end()) {
        _send(d_, request, None);
        return;
    }
    // Whole, in one property: the server's big requests take the test texts (up to a few megabytes).
    const Data& data = found->second;
    // The reverse of _take(): XChangeProperty wants a number of items, so 24 bytes of format 32
    // count as 3 where a long has 8 bytes.
    const size_t unit = data.format == 8 ? 1 : data.format == 16 ? sizeof(short) : sizeof(long);
    XChangeProperty(d_, request.requestor, property, data.type, data.format, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.bytes.data()),
                    static_cast<int>(data.bytes.size() / unit));
    _send(d_, request, property);
}

// Tells the requestor that its request is finished. The fields are copied from the request so that
// it can match the two; a property of None means refused.
void Manager::_send(Display* display, const XSelectionRequestEvent& request, Atom property) {
    XSelectionEvent notify{};
    notify.type = SelectionNotify;
    notify.display = display;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = property;
    notify.time = request.time;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&notify));
}

// Selections are claimed with a real server time, so the server can tell which of two claims is
// newer. When no event comes in time, CurrentTime stands in.
Time Manager::_server_time() {
    // An empty append to an own property yields a server time in its PropertyNotify.
    XChangeProperty(d_, window_, time_property_, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
    XEvent event;
    const bool arrived = _wait(
        [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window_ &&
                   e.xproperty.atom == time_property_;
        },
        event);
    return arrived ? event.xproperty.time : CurrentTime;
}

// Gives an atom's readable name for the report, or "?" when the server has none for it.
std::string Manager::_name(Atom atom) {
    char* name = XGetAtomName(d_, atom);
    const std::string text = name ? name : "?";
    if (name)
        XFree(name);
    return text;
}

// Requestors that went away before their answer are no reason to end.
int ignore_error(Display*, XErrorEvent*) {
    return 0;
}

} // namespace

// The connection is declared before the manager that uses it, and both early returns close it.
// Unknown arguments are ignored. After "ready" run() loops without end, so the process lasts until
// it is killed.
int main(int argc, char** argv) {
    bool multiple = false, silent = false;
    for (int i = 1; i < argc; ++i) {
        multiple |= std::strcmp(argv[i], "--multiple") == 0;
        silent |= std::strcmp(argv[i], "--silent") == 0;
    }
    std::unique_ptr<Display, DisplayCloser> connection(XOpenDisplay(nullptr));
    if (!connection) {
        std::fprintf(stderr, "clipboard_manager: no X display\n");
        return 1;
    }
    // Installed before the manager sends its first request.
    XSetErrorHandler(ignore_error);
    Manager manager(connection.get(), multiple, silent);
    if (!manager.own_manager_selection()) {
        std::fprintf(stderr, "clipboard_manager: another clipboard manager runs\n");
        return 1;
    }
    std::printf("ready\n");
    // Output to a pipe is buffered in blocks, so without the flush a waiting test would not see
    // the line.
    std::fflush(stdout);
    manager.run();
}
