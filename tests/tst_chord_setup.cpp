// The spellings of a chord for the Wayland desktops' bindings, which desktop kind a session is, and what
// the user is told on each about setting the chords up.
#include "chord_setup.h"
#include "hotkey_chord.h"
#include "platform/desktop_kind.h"
#include "platform/wayland/portal_hotkey_hook.h"

#include <QtTest>
#include <xkbcommon/xkbcommon.h>

Q_DECLARE_METATYPE(DesktopKind)

class TstChordSetup : public QObject {
    Q_OBJECT

private slots:
    void desktop_kinds_data();
    void desktop_kinds();
    void portal_triggers_data();
    void portal_triggers();
    void sway_chords_data();
    void sway_chords();
    void every_key_has_its_keysym_name();
    void setup_texts_data();
    void setup_texts();
    void unsupported_notices_name_the_commands_data();
    void unsupported_notices_name_the_commands();
};

void TstChordSetup::desktop_kinds_data() {
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("current_desktop");
    QTest::addColumn<DesktopKind>("kind");
    QTest::newRow("Ubuntu's GNOME") << "wayland"
                                    << "ubuntu:GNOME" << DesktopKind::Gnome;
    QTest::newRow("KDE") << "wayland"
                         << "KDE" << DesktopKind::Kde;
    QTest::newRow("sway") << "wayland"
                          << "sway" << DesktopKind::Wlroots;
    QTest::newRow("another wlroots one, lower case") << "wayland"
                                                     << "Hyprland" << DesktopKind::Wlroots;
    QTest::newRow("unnamed") << "wayland"
                             << "" << DesktopKind::OtherWayland;
    QTest::newRow("unknown") << "wayland"
                             << "Niri" << DesktopKind::OtherWayland;
    QTest::newRow("Wayland with EGL") << "wayland-egl"
                                      << "GNOME" << DesktopKind::Gnome;
    QTest::newRow("through XWayland on KDE") << "xcb"
                                             << "KDE" << DesktopKind::X11;
    QTest::newRow("X11 session") << "xcb"
                                 << "" << DesktopKind::X11;
    QTest::newRow("Windows") << "windows"
                             << "" << DesktopKind::Windows;
}

void TstChordSetup::desktop_kinds() {
    QFETCH(QString, platform);
    QFETCH(QString, current_desktop);
    QFETCH(DesktopKind, kind);
    QCOMPARE(desktop_kind_for(platform, current_desktop), kind);
}

void TstChordSetup::portal_triggers_data() {
    QTest::addColumn<QString>("chord");
    QTest::addColumn<QString>("trigger");
    QTest::newRow("default new") << "ctrl+shift+m"
                                 << "CTRL+SHIFT+m";
    QTest::newRow("super is the logo key") << "super+space"
                                           << "LOGO+space";
    QTest::newRow("all modifiers, written in any order") << "super+alt+shift+ctrl+0"
                                                         << "CTRL+SHIFT+ALT+LOGO+0";
    QTest::newRow("function key") << "alt+f9"
                                  << "ALT+F9";
    QTest::newRow("function key alone") << "f13"
                                        << "F13";
    QTest::newRow("two-word key") << "ctrl+alt+pgup"
                                  << "CTRL+ALT+Page_Up";
    QTest::newRow("enter is Return") << "ctrl+enter"
                                     << "CTRL+Return";
    QTest::newRow("punctuation by name") << "ctrl+alt+."
                                         << "CTRL+ALT+period";
}

void TstChordSetup::portal_triggers() {
    QFETCH(QString, chord);
    QFETCH(QString, trigger);
    QCOMPARE(portal_trigger(hotkey::parse_chord(chord)), trigger);
}

void TstChordSetup::sway_chords_data() {
    QTest::addColumn<QString>("chord");
    QTest::addColumn<QString>("sway");
    QTest::newRow("default new") << "ctrl+shift+m"
                                 << "Ctrl+Shift+m";
    QTest::newRow("super is Mod4") << "super+space"
                                   << "Mod4+space";
    QTest::newRow("all modifiers") << "super+alt+shift+ctrl+0"
                                   << "Ctrl+Shift+Alt+Mod4+0";
    QTest::newRow("function key") << "alt+f9"
                                  << "Alt+F9";
    QTest::newRow("two-word key") << "ctrl+alt+pagedown"
                                  << "Ctrl+Alt+Page_Down";
    QTest::newRow("backspace") << "ctrl+alt+backspace"
                               << "Ctrl+Alt+BackSpace";
}

void TstChordSetup::sway_chords() {
    QFETCH(QString, chord);
    QFETCH(QString, sway);
    QCOMPARE(chord_setup::sway_chord(hotkey::parse_chord(chord)), sway);
    QCOMPARE(chord_setup::sway_binding(hotkey::parse_chord(chord), "ondel --dictate"),
             "bindsym --no-repeat " + sway + " exec ondel --dictate");
}

// The desktops look key names up exactly as written: each must be a keysym name as XKB spells it.
void TstChordSetup::every_key_has_its_keysym_name() {
    QStringList names;
    for (char c = 'a'; c <= 'z'; ++c)
        names << QString(c);
    for (int n = 0; n <= 9; ++n)
        names << QString::number(n);
    for (int n = 1; n <= 24; ++n)
        names << QStringLiteral("f%1").arg(n);
    names << QStringList{"space",     "enter",     "tab",        "esc",    "backspace",   "delete",
                         "insert",    "home",      "end",        "pageup", "pagedown",    "left",
                         "right",     "up",        "down",       "print",  "pause",       "scrolllock",
                         "menu",      "minus",     "equal",      "comma",  "period",      "slash",
                         "backslash", "semicolon", "apostrophe", "grave",  "bracketleft", "bracketright"};
    for (const QString& name : names) {
        const QString keysym = hotkey::xkb_key_name(hotkey::parse_chord("ctrl+alt+" + name).key);
        QVERIFY2(xkb_keysym_from_name(keysym.toUtf8().constData(), XKB_KEYSYM_NO_FLAGS) != XKB_KEY_NoSymbol,
                 qPrintable(name + " -> " + keysym));
    }
}

void TstChordSetup::setup_texts_data() {
    QTest::addColumn<DesktopKind>("kind");
    QTest::addColumn<QString>("new_chord");
    QTest::addColumn<QString>("append_chord");
    QTest::addColumn<QString>("text_starts");
    QTest::addColumn<QString>("lines");
    QTest::newRow("X11: nothing to set up") << DesktopKind::X11 << "ctrl+shift+m"
                                            << "ctrl+shift+a"
                                            << ""
                                            << "";
    QTest::newRow("Windows: nothing to set up") << DesktopKind::Windows << "ctrl+shift+m"
                                                << "ctrl+shift+a"
                                                << ""
                                                << "";
    QTest::newRow("KDE: the portal registers them")
        << DesktopKind::Kde << "ctrl+shift+m"
        << "ctrl+shift+a"
        << "KDE Plasma에서는 Ondel이 위 단축키를 데스크톱 포털로 직접 등록하며"
        << "";
    QTest::newRow("sway: the configuration lines")
        << DesktopKind::Wlroots << " ctrl+shift+m "
        << "super+f9"
        << "sway에서는 프로그램이 전역 단축키를 등록할 수 없어"
        << "bindsym --no-repeat Ctrl+Shift+m exec ondel --dictate\n"
           "bindsym --no-repeat Mod4+F9 exec ondel --dictate-append";
    QTest::newRow("sway: an empty chord has no line")
        << DesktopKind::Wlroots << "ctrl+alt+d"
        << ""
        << "sway에서는"
        << "bindsym --no-repeat Ctrl+Alt+d exec ondel --dictate";
    QTest::newRow("sway: a field that is no chord")
        << DesktopKind::Wlroots << "ctrl+shift+mm"
        << "ctrl+shift+a"
        << "sway에서는"
        << "# 새로 입력: 단축키 'ctrl+shift+mm'을(를) 읽을 수 없습니다\n"
           "bindsym --no-repeat Ctrl+Shift+a exec ondel --dictate-append";
    QTest::newRow("GNOME: custom shortcuts with the commands")
        << DesktopKind::Gnome << "ctrl+shift+m"
        << "ctrl+shift+a"
        << "GNOME에서는 프로그램이 전역 단축키를 등록할 수 없습니다. 설정 → 키보드 → 바로 가기 보기 및 "
           "사용자 지정 → 사용자 지정 바로 가기"
        << "새로 입력: 바로 가기 Ctrl+Shift+M, 명령 ondel --dictate\n"
           "이어쓰기: 바로 가기 Ctrl+Shift+A, 명령 ondel --dictate-append";
    QTest::newRow("another compositor: the commands")
        << DesktopKind::OtherWayland << "alt+f9"
        << "ctrl+shift+a"
        << "이 데스크톱에서는 프로그램이 전역 단축키를 등록할 수 없습니다. 컴포지터"
        << "새로 입력: Alt+F9 → ondel --dictate\n"
           "이어쓰기: Ctrl+Shift+A → ondel --dictate-append";
}

void TstChordSetup::setup_texts() {
    QFETCH(DesktopKind, kind);
    QFETCH(QString, new_chord);
    QFETCH(QString, append_chord);
    QFETCH(QString, text_starts);
    QFETCH(QString, lines);
    const chord_setup::Setup setup = chord_setup::setup_for(kind, new_chord, append_chord);
    QCOMPARE(setup.text.left(text_starts.size()), text_starts);
    QCOMPARE(setup.text.isEmpty(), text_starts.isEmpty());
    QCOMPARE(setup.lines, lines);
}

void TstChordSetup::unsupported_notices_name_the_commands_data() {
    QTest::addColumn<DesktopKind>("kind");
    QTest::addColumn<QString>("where");
    QTest::newRow("sway") << DesktopKind::Wlroots << "~/.config/sway/config";
    QTest::newRow("GNOME") << DesktopKind::Gnome << "사용자 지정 바로 가기";
    QTest::newRow("KDE without its portal") << DesktopKind::Kde << "xdg-desktop-portal-kde";
    QTest::newRow("another compositor") << DesktopKind::OtherWayland << "컴포지터 설정";
}

// What to do on the desktop at hand, and both commands to bind.
void TstChordSetup::unsupported_notices_name_the_commands() {
    QFETCH(DesktopKind, kind);
    QFETCH(QString, where);
    const QString notice = chord_setup::unsupported_notice(kind);
    QVERIFY2(notice.contains(where), qPrintable(notice));
    QVERIFY2(notice.contains("'ondel --dictate'") && notice.contains("'ondel --dictate-append'"),
             qPrintable(notice));
}

QTEST_GUILESS_MAIN(TstChordSetup)
#include "tst_chord_setup.moc"
