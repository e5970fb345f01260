#pragma once

#include "json_util.h"

#include <QDialog>
#include <QWidget>
#include <QtTest>

// QtTest prints JSON values of failed comparisons as their text.
namespace QTest {
template <> inline char* toString(const Json& value) {
    return qstrdup(value.dump().c_str());
}
} // namespace QTest

// Shows a dialog without running it modally and waits until it is on screen.
void show_and_wait(QDialog& dialog);

// Types as a user would: keys for ASCII, a committed input-method string (how Hangul arrives) otherwise.
void type_text(QWidget* widget, const QString& text);

void click(QWidget* widget);
