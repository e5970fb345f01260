/*
 * Turns the two chords, as typed in the settings, into text telling the user how to make them work
 * on a given desktop. setup_for picks the explanation by desktop and fills its lines by one of two
 * routes: sway_lines parses each chord into configuration syntax, while command_lines lays out
 * name, chord label and command for entry by hand. Both routes draw on bindings, so a blank chord
 * appears in neither. unsupported_notice stands apart and needs no chords.
 */
#include "chord_setup.h"

#include "errors.h"

#include <QStringList>

namespace chord_setup {

// The extern declarations in the header give these constants external linkage; a namespace-scope
// const would otherwise be private to this file.
const QString NEW_COMMAND = QStringLiteral("ondel --dictate");
const QString APPEND_COMMAND = QStringLiteral("ondel --dictate-append");

namespace {

// The two chords with their commands and names, skipping a chord left empty.
struct Binding {
    QString chord_text;
    QString command;
    QString name;
};

// Keeps the order new, then append. A chord of spaces counts as empty, but a kept chord is passed
// on untrimmed.
QList<Binding> bindings(const QString& new_chord, const QString& append_chord) {
    QList<Binding> out;
    if (!new_chord.trimmed().isEmpty())
        out.append({new_chord, NEW_COMMAND, QStringLiteral("새로 입력")});
    if (!append_chord.trimmed().isEmpty())
        out.append({append_chord, APPEND_COMMAND, QStringLiteral("이어쓰기")});
    return out;
}

QString sway_lines(const QString& new_chord, const QString& append_chord) {
    QStringList lines;
    for (const Binding& b : bindings(new_chord, append_chord)) {
        // The try sits inside the loop so that one unreadable chord still leaves the other its
        // working line.
        try {
            lines << sway_binding(hotkey::parse_chord(b.chord_text), b.command);
        } catch (const UserError&) {
            // A comment, harmless when pasted: the field's text is no chord.
            lines << QStringLiteral("# %1: 단축키 '%2'을(를) 읽을 수 없습니다")
                         .arg(b.name, b.chord_text.trimmed());
        }
    }
    return lines.join(QLatin1Char('\n'));
}

// The pattern's %1 is the name, %2 the chord's label and %3 the command. They are filled in one
// arg call, so a percent sign in the user's text is not taken for a placeholder.
QString command_lines(const QString& new_chord, const QString& append_chord, const QString& pattern) {
    QStringList lines;
    for (const Binding& b : bindings(new_chord, append_chord))
        lines << pattern.arg(b.name, hotkey::label_of(b.chord_text), b.command);
    return lines.join(QLatin1Char('\n'));
}

} // namespace

// Modifiers come out in a fixed order whatever the user typed, with the key last: Super and Ctrl
// with space give "Ctrl+Mod4+space" if that is the key's xkb name.
QString sway_chord(const hotkey::Chord& chord) {
    QStringList parts;
    if (chord.modifiers & hotkey::MOD_CTRL)
        parts << QStringLiteral("Ctrl");
    if (chord.modifiers & hotkey::MOD_SHIFT)
        parts << QStringLiteral("Shift");
    if (chord.modifiers & hotkey::MOD_ALT)
        parts << QStringLiteral("Alt");
    // sway knows the logo key only by its X11 modifier name.
    if (chord.modifiers & hotkey::MOD_SUPER)
        parts << QStringLiteral("Mod4");
    parts << hotkey::xkb_key_name(chord.key);
    return parts.join(QLatin1Char('+'));
}

// For Ctrl+Shift+m and the first command this yields "bindsym --no-repeat Ctrl+Shift+m exec ondel
// --dictate".
QString sway_binding(const hotkey::Chord& chord, const QString& command) {
    // Without --no-repeat a held chord would start one dictation per key repeat.
    return QStringLiteral("bindsym --no-repeat %1 exec %2").arg(sway_chord(chord), command);
}

Setup setup_for(DesktopKind kind, const QString& new_chord, const QString& append_chord) {
    switch (kind) {
    case DesktopKind::Windows:
    case DesktopKind::X11:
        return {};
    // The lines stay empty here because the chords are registered through the portal, leaving
    // nothing to copy.
    case DesktopKind::Kde:
        return {QStringLiteral(
                    "KDE Plasma에서는 Ondel이 위 단축키를 데스크톱 포털로 직접 등록하며, 저장하면 "
                    "바로 적용됩니다. 시스템 설정 → 단축키의 'ondel_'로 시작하는 항목에서 다른 키로 바꿀 "
                    "수도 있습니다."),
                {}};
    case DesktopKind::Wlroots:
        return {
            QStringLiteral("sway에서는 프로그램이 전역 단축키를 등록할 수 없어 sway가 대신 Ondel을 "
                           "부릅니다. 아래 줄을 ~/.config/sway/config에 넣고 swaymsg reload로 설정을 다시 "
                           "읽으세요. 단축키를 바꾸면 이 줄도 새로 넣어야 합니다. 다른 컴포지터에서는 그 "
                           "설정 방식으로 같은 명령을 단축키에 연결하세요."),
            sway_lines(new_chord, append_chord)};
    case DesktopKind::Gnome:
        return {
            QStringLiteral("GNOME에서는 프로그램이 전역 단축키를 등록할 수 없습니다. 설정 → 키보드 → "
                           "바로 가기 보기 및 사용자 지정 → 사용자 지정 바로 가기에서 아래 명령을 단축키와 "
                           "함께 추가하세요."),
            command_lines(new_chord, append_chord, QStringLiteral("%1: 바로 가기 %2, 명령 %3"))};
    // Leaves the switch for the general advice below, which assumes no particular compositor.
    case DesktopKind::OtherWayland:
        break;
    }
    return {
        QStringLiteral("이 데스크톱에서는 프로그램이 전역 단축키를 등록할 수 없습니다. 컴포지터(창 관리자) "
                       "설정에서 단축키에 아래 명령을 연결하세요."),
        command_lines(new_chord, append_chord, QStringLiteral("%1: %2 → %3"))};
}

// The commands are spelled out inside these texts, not taken from NEW_COMMAND and APPEND_COMMAND,
// so renaming a command means editing both places.
QString unsupported_notice(DesktopKind kind) {
    switch (kind) {
    case DesktopKind::Wlroots:
        return QStringLiteral("이 데스크톱에서는 Ondel이 단축키를 직접 등록할 수 없습니다. sway라면 설정 창 "
                              "'단축키 / 기타' 탭의 bindsym 줄을 ~/.config/sway/config에 넣으세요. 다른 "
                              "컴포지터에서는 단축키에 'ondel --dictate'와 'ondel --dictate-append' 명령을 "
                              "연결하세요.");
    case DesktopKind::Gnome:
        return QStringLiteral(
            "GNOME에서는 Ondel이 단축키를 직접 등록할 수 없습니다. 설정 → 키보드 → 바로 가기 "
            "보기 및 사용자 지정 → 사용자 지정 바로 가기에서 'ondel --dictate'(새로 입력)와 "
            "'ondel --dictate-append'(이어쓰기) 명령을 단축키에 연결하세요.");
    case DesktopKind::Kde:
        return QStringLiteral("KDE의 단축키 포털(xdg-desktop-portal-kde)이 없어 Ondel이 단축키를 등록하지 "
                              "못했습니다. 포털을 설치하거나, 시스템 설정 → 단축키에서 'ondel --dictate'와 "
                              "'ondel --dictate-append' 명령을 단축키에 연결하세요.");
    case DesktopKind::Windows:
    case DesktopKind::X11:
    case DesktopKind::OtherWayland:
        break;
    }
    return QStringLiteral("이 데스크톱에서는 Ondel이 단축키를 직접 등록할 수 없습니다. 컴포지터 설정에서 "
                          "'ondel --dictate'(새로 입력)와 'ondel --dictate-append'(이어쓰기) 명령을 단축키에 "
                          "연결하세요.");
}

} // namespace chord_setup
