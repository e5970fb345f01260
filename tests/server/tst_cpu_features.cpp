// The processor check that keeps whisper.cpp's instructions off processors without them.
#include "cpu_features.h"

#include <QFile>
#include <QTest>

class TstCpuFeatures : public QObject {
    Q_OBJECT

private slots:
    void missing_lists_what_the_processor_lacks_data();
    void missing_lists_what_the_processor_lacks();
    void answers_agree_with_the_kernel_data();
    void answers_agree_with_the_kernel();
};

void TstCpuFeatures::missing_lists_what_the_processor_lacks_data() {
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("all there") << QStringList{"avx", "avx2", "fma", "f16c"} << QStringList{};
    QTest::newRow("2011 processor: AVX only") << QStringList{"avx"} << QStringList{"avx2", "fma", "f16c"};
    QTest::newRow("none") << QStringList{} << QStringList{"avx", "avx2", "fma", "f16c"};
    QTest::newRow("no FMA") << QStringList{"avx", "avx2", "f16c"} << QStringList{"fma"};
}

void TstCpuFeatures::missing_lists_what_the_processor_lacks() {
    QFETCH(QStringList, present);
    QFETCH(QStringList, expected);
    const std::vector<std::string> lacking =
        cpu_features::missing({"avx", "avx2", "fma", "f16c"}, [&](const std::string& feature) {
            return present.contains(QString::fromStdString(feature));
        });
    QStringList got;
    for (const std::string& feature : lacking)
        got << QString::fromStdString(feature);
    QCOMPARE(got, expected);
}

// The kernel's flags are the processor's own answer (with the OS's AVX support folded in), so every
// feature whisper needs must be answered the same way by the service's check.
void TstCpuFeatures::answers_agree_with_the_kernel_data() {
    QTest::addColumn<QString>("feature");
    QTest::addColumn<QString>("kernel_flag");
    QTest::newRow("avx") << "avx"
                         << "avx";
    QTest::newRow("avx2") << "avx2"
                          << "avx2";
    QTest::newRow("fma") << "fma"
                         << "fma";
    QTest::newRow("f16c") << "f16c"
                          << "f16c";
    QTest::newRow("bmi2") << "bmi2"
                          << "bmi2";
}

void TstCpuFeatures::answers_agree_with_the_kernel() {
    QFETCH(QString, feature);
    QFETCH(QString, kernel_flag);
    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    if (!cpuinfo.open(QIODevice::ReadOnly))
        QSKIP("no /proc/cpuinfo");
    QStringList flags;
    for (const QByteArray& line : cpuinfo.readAll().split('\n')) {
        if (line.startsWith("flags")) {
            flags = QString::fromLatin1(line.mid(line.indexOf(':') + 1)).split(' ', Qt::SkipEmptyParts);
            break;
        }
    }
    QVERIFY(!flags.isEmpty());
    QCOMPARE(cpu_features::supported(feature.toStdString()), flags.contains(kernel_flag));
}

QTEST_GUILESS_MAIN(TstCpuFeatures)
#include "tst_cpu_features.moc"
