/*
 * Drives widgets through QtTest events, with waits and checks that fail the running test.
 */
#include "ui_driver.h"

#include "test_waits.h"

#include <QApplication>
#include <QInputMethodEvent>

void show_and_wait(QDialog& dialog) {
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog, WAIT_MS));
}

void type_text(QWidget* widget, const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() < 0x80) {
            QTest::keyClicks(widget, QString(c));
        } else {
            // Each non-ASCII QChar is committed by an event of its own, with no preedit text
            // before it.
            QInputMethodEvent event;
            event.setCommitString(QString(c));
            QApplication::sendEvent(widget, &event);
        }
    }
}

void click(QWidget* widget) {
    QTest::mouseClick(widget, Qt::LeftButton);
}
