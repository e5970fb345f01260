#include "fake_mic.h"

FakeMic::ChildResult FakeMic::_run_with_device(const QString& program, const QStringList& variables) const {
    QProcessEnvironment env = environment();
    for (const QString& variable : variables)
        env.insert(variable.section('=', 0, 0), variable.section('=', 1));
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(program, QStringList());
    ChildResult result;
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished(5000);
        return result;
    }
    if (child.exitStatus() == QProcess::NormalExit)
        result.exit_code = child.exitCode();
    result.output = child.readAllStandardOutput();
    return result;
}
