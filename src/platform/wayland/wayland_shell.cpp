#include "platform/wayland/wayland_shell.h"

#include <LayerShellQt/Window>
#include <QGuiApplication>
#include <QMargins>
#include <QPointer>
#include <QSet>
#include <QWindow>
#include <QtGui/private/qguiapplication_p.h>
#include <QtWaylandClient/private/qwaylanddisplay_p.h>
#include <QtWaylandClient/private/qwaylandintegration_p.h>
#include <QtWaylandClient/private/qwaylandshellintegration_p.h>
#include <QtWaylandClient/private/qwaylandshellintegrationfactory_p.h>
#include <QtWaylandClient/private/qwaylandshellintegrationplugin_p.h>
#include <QtWaylandClient/private/qwaylandshellsurface_p.h>
#include <QtWaylandClient/private/qwaylandwindow_p.h>
#include <memory>

// Made by moc from the plugin class at the end of this file (a plugin linked into the program).
const QStaticPlugin qt_static_plugin_OndelShellPlugin();

namespace {

using QtWaylandClient::QWaylandDisplay;
using QtWaylandClient::QWaylandShellIntegration;
using QtWaylandClient::QWaylandShellIntegrationFactory;
using QtWaylandClient::QWaylandShellSurface;
using QtWaylandClient::QWaylandWindow;

const char* const SHELL_VARIABLE = "QT_WAYLAND_SHELL_INTEGRATION";
// This integration first, then Qt's own choices in Qt's order, should this one not start.
const char* const SHELL_CHOICE = "ondel-shell;xdg-shell;xdg-shell-v6;wl-shell;ivi-shell";
const char* const OVERLAY_PROPERTY = "_ondel_overlay";

bool environment_set_here = false;

void restore_environment() {
    if (environment_set_here)
        qunsetenv(SHELL_VARIABLE);
    environment_set_here = false;
}

class ShellRouter : public QWaylandShellIntegration {
public:
    ~ShellRouter() override {
        if (current == this)
            current = nullptr;
    }

    bool initialize(QWaylandDisplay* display) override {
        QWaylandShellIntegration::initialize(display);
        restore_environment();
        for (const char* name : {"xdg-shell", "xdg-shell-v6", "wl-shell"}) {
            windows_.reset(QWaylandShellIntegrationFactory::create(QString::fromLatin1(name), display));
            if (windows_)
                break;
        }
        if (!windows_)
            return false;
        // The layer-shell integration answers for every layer surface it makes, so it is made only where
        // the compositor offers them; elsewhere (GNOME) every window is an ordinary one.
        if (display->hasRegistryGlobal(QStringLiteral("zwlr_layer_shell_v1")))
            overlays_.reset(QWaylandShellIntegrationFactory::create(QStringLiteral("layer-shell"), display));
        current = this;
        return true;
    }

    QWaylandShellSurface* createShellSurface(QWaylandWindow* window) override {
        QWindow* qwindow = window->window();
        if (overlays_ && qwindow->property(OVERLAY_PROPERTY).toBool()) {
            QWaylandShellSurface* surface = overlays_->createShellSurface(window);
            if (surface) {
                overlay_surfaces_.insert(surface);
                QObject::connect(surface, &QObject::destroyed, &context_,
                                 [this, surface] { overlay_surfaces_.remove(surface); });
            }
            return surface;
        }
        // xdg-shell takes a window's transient parent for one of its own surfaces; an overlay is none.
        if (QWaylandWindow* parent = window->transientParent(); parent && is_overlay(parent)) {
            const Qt::WindowType type = qwindow->type();
            if (type == Qt::Popup || type == Qt::ToolTip)
                return nullptr; // a menu of the overlay: xdg-shell cannot place it, so it is not shown
            qwindow->setTransientParent(nullptr);
        }
        return windows_->createShellSurface(window);
    }

    void handleKeyboardFocusChanged(QWaylandWindow* new_focus, QWaylandWindow* old_focus) override {
        windows_->handleKeyboardFocusChanged(new_focus, old_focus);
        // A layer surface has no activated state of its own: having the keyboard is its activation, as
        // Qt has it for surfaces without a shell.
        if (new_focus && is_overlay(new_focus))
            m_display->handleWindowActivated(new_focus);
        if (old_focus && is_overlay(old_focus) && m_display->isWindowActivated(old_focus))
            m_display->handleWindowDeactivated(old_focus);
    }

    void* nativeResourceForWindow(const QByteArray& resource, QWindow* window) override {
        return windows_->nativeResourceForWindow(resource, window);
    }

    bool has_overlays() const { return overlays_ != nullptr; }

    static ShellRouter* current;

private:
    bool is_overlay(QWaylandWindow* window) const {
        return overlay_surfaces_.contains(window->shellSurface());
    }

    std::unique_ptr<QWaylandShellIntegration> windows_;
    std::unique_ptr<QWaylandShellIntegration> overlays_;
    QSet<QWaylandShellSurface*> overlay_surfaces_;
    QObject context_;
};

ShellRouter* ShellRouter::current = nullptr;

} // namespace

class OndelShellPlugin : public QtWaylandClient::QWaylandShellIntegrationPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QWaylandShellIntegrationFactoryInterface_iid FILE "wayland_shell.json")

public:
    QWaylandShellIntegration* create(const QString& /*key*/, const QStringList& /*args*/) override {
        return new ShellRouter;
    }
};

namespace wayland_shell {

void prepare() {
    static bool registered = false;
    if (!registered)
        qRegisterStaticPluginFunction(qt_static_plugin_OndelShellPlugin());
    registered = true;
    if (!qEnvironmentVariableIsSet(SHELL_VARIABLE)) {
        qputenv(SHELL_VARIABLE, SHELL_CHOICE);
        environment_set_here = true;
    }
}

void finish_setup() {
    // Qt chooses the shell with the first window; choosing it now lets the environment go at once.
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        static_cast<QtWaylandClient::QWaylandIntegration*>(QGuiApplicationPrivate::platformIntegration())
            ->shellIntegration();
    restore_environment();
}

bool has_overlays() {
    return ShellRouter::current && ShellRouter::current->has_overlays();
}

bool make_overlay(QWindow& window, int bottom_margin) {
    if (!has_overlays())
        return false;
    window.setProperty(OVERLAY_PROPERTY, true);
    LayerShellQt::Window* layer = LayerShellQt::Window::get(&window);
    layer->setLayer(LayerShellQt::Window::LayerOverlay);
    layer->setScope(QStringLiteral("ondel-popup"));
    // Only the bottom edge: the compositor centres the surface along it, in the area panels leave free.
    layer->setAnchors(LayerShellQt::Window::Anchors(LayerShellQt::Window::AnchorBottom));
    layer->setMargins(QMargins(0, 0, 0, bottom_margin));
    layer->setExclusiveZone(0);
    layer->setKeyboardInteractivity(LayerShellQt::Window::KeyboardInteractivityNone);
    // No output of the program's choosing: the compositor shows it where the user is.
    layer->setDesiredOutput(nullptr);
    return true;
}

namespace {

// The compositor applies a layer surface's keyboard rule with its next commit: committed and sent at
// once, so that it holds before any other client (the paste's keyboard) acts.
void set_keyboard(QWindow& window, LayerShellQt::Window::KeyboardInteractivity rule) {
    if (!window.property(OVERLAY_PROPERTY).toBool())
        return;
    LayerShellQt::Window::get(&window)->setKeyboardInteractivity(rule);
    auto* native = static_cast<QWaylandWindow*>(window.handle());
    if (native && window.isVisible()) {
        native->commit();
        native->display()->flushRequests();
    }
}

} // namespace

void overlay_take_keyboard(QWindow& window) {
    // Exclusive, not on-demand: the compositor gives the keyboard with the commit, while on-demand waits
    // for a click that has already been made.
    set_keyboard(window, LayerShellQt::Window::KeyboardInteractivityExclusive);
}

void overlay_give_back_keyboard(QWindow& window) {
    set_keyboard(window, LayerShellQt::Window::KeyboardInteractivityNone);
}

} // namespace wayland_shell

#include "wayland_shell.moc"
