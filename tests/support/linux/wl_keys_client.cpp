/*
 * Keeps one keyboard tool running and feeds it commands, one per line, on its standard input. For
 * each command send() waits until the tool echoes it on standard error as done; xdotool() only
 * translates its arguments and passes them to send().
 */
#include "wl_keys_client.h"

#include "test_waits.h"

#include <QDeadlineTimer>

WlKeys::WlKeys() {
    process_.setProgram(qEnvironmentVariable("ONDEL_WL_KEYS"));
    process_.setArguments({QStringLiteral("-")});
    // It answers on its standard error.
    process_.setReadChannel(QProcess::StandardError);
    process_.start();
}

WlKeys::~WlKeys() {
    // End of input lets the tool finish by itself; it is killed only after five seconds, and the
    // second wait then collects it.
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000))
        process_.kill();
    process_.waitForFinished(5000);
}

bool WlKeys::send(const QStringList& commands) {
    for (const QString& command : commands) {
        // The newline is part of the match, so "done: press m" is not found inside the answer to a
        // longer command.
        const QByteArray done = "done: " + command.toUtf8() + '\n';
        process_.write(command.toUtf8() + '\n');
        // Each command gets the full waiting time anew.
        QDeadlineTimer deadline(WAIT_MS);
        while (!errors_.contains(done)) {
            if (deadline.hasExpired() || process_.state() == QProcess::NotRunning)
                return false;
            process_.waitForReadyRead(100);
            errors_ += process_.readAllStandardError();
        }
        if (errors_.contains("wl-keys: "))
            return false; // the tool could not send a key
        // Dropping the text up to and including this answer makes a repeated command wait for its
        // own answer, not the earlier one.
        errors_.remove(0, errors_.indexOf(done) + done.size());
    }
    return true;
}

bool WlKeys::xdotool(const QStringList& args) {
    if (args.size() != 2)
        return false;
    const QStringList keys = args.at(1).split('+');
    QStringList commands;
    // "key ctrl+m" becomes the single command "chord ctrl+m", while "keydown ctrl+shift" becomes
    // "press ctrl" and "press shift". Any other verb sends nothing.
    if (args.at(0) == "key")
        commands << "chord " + args.at(1);
    else if (args.at(0) == "keydown")
        for (const QString& key : keys)
            commands << "press " + key;
    else if (args.at(0) == "keyup")
        for (const QString& key : keys)
            commands << "release " + key;
    else
        return false;
    return send(commands);
}
