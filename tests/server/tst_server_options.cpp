// The service's command line and config file.

#include "errors.h"
#include "server_options.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

// The settings a row checks, in one line.
QString summary(const CommandLine& cl) {
    // Rows compare one string, so a mismatch shows all checked settings at once. Booleans go in as
    // 1 or 0, which is why the expected texts say verify=1 and not verify=true.
    const ServerOptions& o = cl.options;
    // An empty optional means no monthly limit and prints as "none"; a limit of 30 prints as "30".
    const auto limit = [&](const char* code) {
        const auto l = o.plans.find(code).monthly_limit;
        return l ? QString::number(*l) : QStringLiteral("none");
    };
    // Any kind other than admin and help prints as "serve", so the models command is checked
    // through cl.kind in paths_and_admin_arguments and not through this text.
    return QStringLiteral("%1 host=%2 port=%3 verify=%4 upload=%5 decoders=%6 free=%7 pro=%8 url=%9")
        .arg(cl.kind == CommandLine::Kind::admin  ? "admin"
             : cl.kind == CommandLine::Kind::help ? "help"
                                                  : "serve")
        .arg(QString::fromStdString(o.host))
        .arg(o.port)
        .arg(o.verify_email)
        .arg(o.max_upload_mb)
        .arg(o.decoders)
        .arg(limit("FREE"), limit("PRO"), QString::fromStdString(o.public_url));
}

// The config file's path is known only while a row runs, so rows write CONFIG and this puts the
// real path in: {"--config", "CONFIG"} becomes {"--config", "<temp dir>/config.json"}. The match
// is case-sensitive, so the option name itself stays as it is.
std::vector<std::string> to_args(const QStringList& list, const QString& config_path) {
    std::vector<std::string> out;
    // Taken by value because replace() changes the string in place and the list is const.
    for (QString a : list)
        out.push_back(a.replace(QStringLiteral("CONFIG"), config_path).toStdString());
    return out;
}

} // namespace

// Qt Test calls the private slots by itself. A slot ending in _data fills the table for the slot
// of the same name without the suffix, which then runs once per row. The slots share no members,
// so one can be run alone or moved without touching the others.
class TstServerOptions : public QObject {
    Q_OBJECT

private slots:
    void accepted_data();
    void accepted();
    void refused_data();
    void refused();
    void paths_and_admin_arguments();
    void whisper_options_data();
    void whisper_options();
    void queue_and_recording_lengths();
    void outbox_room();
    void database_data();
    void database();
    void until_stdin_closes_data();
    void until_stdin_closes();
    void trusted_proxies_data();
    void trusted_proxies();
};

// Each row gives the arguments, the bytes of the config file and the full summary() text expected
// from them.
void TstServerOptions::accepted_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("expected");
    // Kind and host are fixed here because no row changes them. The last call to arg() passes
    // several strings at once and fills the remaining markers together: usually %6 and %7, and %5
    // as well in the row where the free limit is not a number.
    const QString base = "serve host=127.0.0.1 port=%1 verify=%2 upload=%3 decoders=%4 free=%5 pro=%6 url=%7";
    QTest::newRow("defaults") << QStringList() << QByteArray()
                              << base.arg(8790).arg(1).arg(25).arg(1).arg(30).arg("none", "");
    // Port 0 has to pass the range check: it asks the system to pick a free port.
    QTest::newRow("free port, no verification") << QStringList{"--port", "0", "--no-verify"} << QByteArray()
                                                << base.arg(0).arg(0).arg(25).arg(1).arg(30).arg("none", "");
    QTest::newRow("name=value form") << QStringList{"--port=9000", "--max-upload-mb=5"} << QByteArray()
                                     << base.arg(9000).arg(1).arg(5).arg(1).arg(30).arg("none", "");
    // Both slashes go, not just one.
    QTest::newRow("public url loses trailing slashes")
        << QStringList{"--public-url", "https://stt.example.com//"} << QByteArray()
        << base.arg(8790).arg(1).arg(25).arg(1).arg(30).arg("none", "https://stt.example.com");
    // The limits in the file replace the built-in ones: free 30 becomes 5, and pro goes from none
    // to 900.
    QTest::newRow("config file") << QStringList{"--config", "CONFIG"}
                                 << QByteArray(R"({"port": 9100, "verify_email": false, "decoders": 3,
                                               "plans": {"FREE": {"monthly_limit": 5}, "PRO": {"monthly_limit": 900}}})")
                                 << base.arg(9100).arg(0).arg(25).arg(3).arg(5).arg("900", "");
    // --port comes before --config here, so the file must not overwrite what was already given:
    // 9200 stays, not 9100. The upload limit of 3 still comes from the file because no option sets
    // it.
    QTest::newRow("command line wins over config, wherever it stands")
        << QStringList{"--port", "9200", "--config", "CONFIG"}
        << QByteArray(R"({"port": 9100, "max_upload_mb": 3})")
        << base.arg(9200).arg(1).arg(3).arg(1).arg(30).arg("none", "");
    // An explicit null lifts the limit. That differs from leaving the key out, which keeps the
    // default of 30.
    QTest::newRow("unlimited free plan")
        << QStringList{"--config", "CONFIG"} << QByteArray(R"({"plans": {"FREE": {"monthly_limit": null}}})")
        << base.arg(8790).arg(1).arg(25).arg(1).arg("none", "none", "");
}

// The file is written for every row, even with no content. That does no harm to rows without
// --config, since their arguments never name it.
void TstServerOptions::accepted() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, config);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath("config.json");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(config);
    // QFile buffers its writes, so the file is closed before the parser opens the same path on its
    // own.
    file.close();
    QCOMPARE(summary(parse_command_line(to_args(args, path))), expected);
}

// The message column is a piece that the user's message must contain, usually the option, key or
// value at fault. The Korean pieces mean "unknown option", "a value is needed", "cannot be read"
// and "integer".
void TstServerOptions::refused_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("message");
    QTest::newRow("unknown option") << QStringList{"--verbose"} << QByteArray() << "알 수 없는 옵션";
    QTest::newRow("port out of range") << QStringList{"--port", "70000"} << QByteArray() << "--port";
    // The whole value has to be a number; reading the leading 80 and dropping the "a" would let
    // this through.
    QTest::newRow("port not a number") << QStringList{"--port", "80a"} << QByteArray() << "--port";
    QTest::newRow("value missing") << QStringList{"--data-dir"} << QByteArray() << "값이 필요";
    QTest::newRow("models without its command")
        << QStringList{"models"} << QByteArray() << "models 명령이 필요";
    // --port is a valid option for the service, so the message must name both the option and the
    // command that does not take it.
    QTest::newRow("service option to models") << QStringList{"models", "list", "--port", "1"} << QByteArray()
                                              << "models 명령에서 쓸 수 없는 옵션입니다: --port";
    // The reverse case: --source goes with the models command, and without that command it counts
    // as unknown.
    QTest::newRow("download source to the service")
        << QStringList{"--source", "http://x"} << QByteArray() << "알 수 없는 옵션입니다: --source";
    QTest::newRow("upload limit zero")
        << QStringList{"--max-upload-mb", "0"} << QByteArray() << "--max-upload-mb";
    QTest::newRow("config missing") << QStringList{"--config", "/nonexistent/ondel.json"} << QByteArray()
                                    << "읽을 수 없";
    QTest::newRow("config not json") << QStringList{"--config", "CONFIG"} << QByteArray("port = 1") << "JSON";
    // Unknown keys are refused rather than skipped, so a typing error cannot leave a setting at
    // its default unnoticed.
    QTest::newRow("config unknown key")
        << QStringList{"--config", "CONFIG"} << QByteArray(R"({"prot": 1})") << "prot";
    // The text "1" is not turned into a number; the JSON type itself has to be right.
    QTest::newRow("config port a string")
        << QStringList{"--config", "CONFIG"} << QByteArray(R"({"port": "1"})") << "정수";
    QTest::newRow("whisper threads zero")
        << QStringList{"--whisper-threads", "0"} << QByteArray() << "--whisper-threads";
    QTest::newRow("whisper model without a value")
        << QStringList{"--whisper-model"} << QByteArray() << "값이 필요";
    QTest::newRow("config whisper model not a string")
        << QStringList{"--config", "CONFIG"} << QByteArray(R"({"whisper_model": 1})") << "whisper_model";
    // One over the limit: whisper_options_data has a row where 64 is accepted.
    QTest::newRow("config whisper threads too many")
        << QStringList{"--config", "CONFIG"} << QByteArray(R"({"whisper_threads": 65})") << "whisper_threads";
    QTest::newRow("config unknown plan")
        << QStringList{"--config", "CONFIG"} << QByteArray(R"({"plans": {"GOLD": {"monthly_limit": 1}}})")
        << "GOLD";
    QTest::newRow("config negative limit")
        << QStringList{"--config", "CONFIG"} << QByteArray(R"({"plans": {"FREE": {"monthly_limit": -1}}})")
        << "monthly_limit";
    // A plain file path is refused, and the message has to tell the user which scheme is expected.
    QTest::newRow("database not a postgresql uri")
        << QStringList{"--database", "/srv/accounts.sqlite3"} << QByteArray() << "postgresql://";
    QTest::newRow("config database not a string")
        << QStringList{"--config", "CONFIG"} << QByteArray(R"({"database": 5})") << "database";
    // The upper end of the range. The lower end is 0, which queue_and_recording_lengths shows to
    // be accepted, unlike --queue-per-user in the next row.
    QTest::newRow("queue over 256") << QStringList{"--queue", "257"} << QByteArray() << "--queue";
    QTest::newRow("no upload per user")
        << QStringList{"--queue-per-user", "0"} << QByteArray() << "--queue-per-user";
    QTest::newRow("no room in the outbox")
        << QStringList{"--outbox-max-files", "0"} << QByteArray() << "--outbox-max-files";
    QTest::newRow("config outbox room not a number")
        << QStringList{"--config", "CONFIG"} << QByteArray(R"({"outbox_max_files": "many"})")
        << "outbox_max_files";
    QTest::newRow("config queue bytes zero")
        << QStringList{"--config", "CONFIG"} << QByteArray(R"({"queue_mb": 0})") << "queue_mb";
    QTest::newRow("config recording length zero")
        << QStringList{"--config", "CONFIG"} << QByteArray(R"({"plans": {"FREE": {"max_audio_seconds": 0}}})")
        << "max_audio_seconds";
    QTest::newRow("config whisper switch not a boolean")
        << QStringList{"--config", "CONFIG"} << QByteArray(R"({"plans": {"FREE": {"allow_whisper": "yes"}}})")
        << "allow_whisper";
    // The expected text is not the misspelt key but a field that the row does not contain, so the
    // message has to name fields that a plan does take.
    QTest::newRow("config misspelt plan field")
        << QStringList{"--config", "CONFIG"} << QByteArray(R"({"plans": {"FREE": {"monthly_limt": 1}}})")
        << "max_audio_seconds";
    // The value of --data-dir must not be mistaken for the missing command.
    QTest::newRow("admin without command")
        << QStringList{"admin", "--data-dir", "/tmp"} << QByteArray() << "admin";
    // The option stands between "admin" and its command, so options are checked against the
    // command wherever they appear.
    QTest::newRow("server option to admin")
        << QStringList{"admin", "--port", "1", "list-users"} << QByteArray() << "--port";
    QTest::newRow("stdin stop to admin") << QStringList{"admin", "--until-stdin-closes", "list-users"}
                                         << QByteArray() << "--until-stdin-closes";
    QTest::newRow("trusted proxy a host name")
        << QStringList{"--trusted-proxy", "proxy.example"} << QByteArray() << "--trusted-proxy";
    // One bad entry spoils the whole list, and the message has to point at that entry, not just at
    // the option. Only single addresses are taken, no ranges.
    QTest::newRow("trusted proxy a network")
        << QStringList{"--trusted-proxy", "127.0.0.1,10.0.0.0/8"} << QByteArray() << "10.0.0.0/8";
    QTest::newRow("trusted proxy empty")
        << QStringList{"--trusted-proxy", ""} << QByteArray() << "--trusted-proxy";
    // Even a valid address is refused as a bare string; the config key takes a list.
    QTest::newRow("config trusted proxies a string")
        << QStringList{"--config", "CONFIG"} << QByteArray(R"({"trusted_proxies": "127.0.0.1"})")
        << "trusted_proxies";
    // Names are refused in the file as on the command line, including one as common as localhost.
    QTest::newRow("config trusted proxy not an address")
        << QStringList{"--config", "CONFIG"} << QByteArray(R"({"trusted_proxies": ["localhost"]})")
        << "localhost";
    QTest::newRow("trusted proxy to admin")
        << QStringList{"admin", "--trusted-proxy", "127.0.0.1", "list-users"} << QByteArray()
        << "--trusted-proxy";
}

// A row passes only if the parser throws UserError and its message holds the expected piece.
void TstServerOptions::refused() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, config);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString path = dir.filePath("config.json");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(config);
    file.close();
    try {
        parse_command_line(to_args(args, path));
        // QFAIL marks the row as failed and returns. Without it, a parser that accepted the bad
        // input would let the row pass.
        QFAIL("accepted");
    } catch (const UserError& e) {
        // The check is on the text meant for the user; what() is only printed to help when it does
        // not match.
        QVERIFY2(user_message(e).contains(message), e.what());
    }
}

void TstServerOptions::paths_and_admin_arguments() {
    QTemporaryDir dir;
    QFile config(dir.filePath("c.json"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    // Both paths are relative, and the second climbs out of the folder, so the test covers joining
    // as well as tidying of "..".
    config.write(R"({"data_dir": "state", "model_dir": "../model"})");
    config.close();
    // Paths in a config file are taken from the file's directory, not from the working directory.
    CommandLine cl = parse_command_line({"--config", config.fileName().toStdString()});
    QCOMPARE(QString::fromStdString(cl.options.data_dir), dir.filePath("state"));
    // The comparison is on text, so the parser must resolve "..": for a folder /tmp/a the result
    // is /tmp/model, not /tmp/a/../model.
    QCOMPARE(QString::fromStdString(cl.options.model_dir), QDir::cleanPath(dir.path() + "/../model"));

    // Plain words and options are mixed on purpose: the words are collected in order while
    // --source and --config are taken out. The file is read for this command too, as the check of
    // data_dir shows.
    cl = parse_command_line(
        {"models", "pull", "small", "--source=http://mirror/m", "--config", config.fileName().toStdString()});
    QVERIFY(cl.kind == CommandLine::Kind::models);
    // Admin and models share admin_args, and the word that chose the command is not in it.
    QCOMPARE(cl.admin_args, (std::vector<std::string>{"pull", "small"}));
    QCOMPARE(cl.model_source, std::string("http://mirror/m"));
    QCOMPARE(QString::fromStdString(cl.options.data_dir), dir.filePath("state"));

    // The option and its value are taken out from between "admin" and the command, leaving only
    // the command and its arguments.
    cl = parse_command_line({"admin", "--data-dir", dir.path().toStdString(), "set-plan", "a@b.c", "PRO"});
    QVERIFY(cl.kind == CommandLine::Kind::admin);
    QCOMPARE(cl.admin_args, (std::vector<std::string>{"set-plan", "a@b.c", "PRO"}));
    QCOMPARE(QString::fromStdString(cl.options.data_dir), dir.path());

    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    // With neither option nor config file, the data folder is built from this variable while
    // parsing, so it must be set before the call: /srv/data gives /srv/data/ondel-server.
    qputenv("XDG_DATA_HOME", "/srv/data");
    QCOMPARE(parse_command_line({}).options.data_dir, std::string("/srv/data/ondel-server"));
    qputenv("XDG_DATA_HOME", saved);
}

void TstServerOptions::whisper_options_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("model"); // DIR: the config file's folder, CWD: the working directory
    QTest::addColumn<int>("threads");
    // An empty model and 0 threads are what the options hold when nothing was given; 0 cannot be
    // asked for, as refused_data shows.
    QTest::newRow("none") << QStringList() << QByteArray() << "" << 0;
    // A relative path on the command line starts at the working directory, while the same kind of
    // path in a config file starts at the file's folder, as in a later row.
    QTest::newRow("command line, relative to the working directory")
        << QStringList{"--whisper-model", "models/ggml-base.bin", "--whisper-threads", "3"} << QByteArray()
        << "CWD/models/ggml-base.bin" << 3;
    QTest::newRow("name=value form") << QStringList{"--whisper-model=/srv/m.bin", "--whisper-threads=64"}
                                     << QByteArray() << "/srv/m.bin" << 64;
    QTest::newRow("config file, relative to the file")
        << QStringList{"--config", "CONFIG"}
        << QByteArray(R"({"whisper_model": "m/small.bin", "whisper_threads": 2})") << "DIR/m/small.bin" << 2;
    // A model name must come through unchanged; joining it to a folder would turn it into a path.
    QTest::newRow("model name, found in the data folder at start")
        << QStringList{"--whisper-model", "large-v3-turbo"} << QByteArray() << "large-v3-turbo" << 0;
    // The dot in small.en does not make it a file name.
    QTest::newRow("model name in the config file")
        << QStringList{"--config", "CONFIG"} << QByteArray(R"({"whisper_model": "small.en"})") << "small.en"
        << 0;
    // This value has no folder either, yet it becomes a path, unlike the names in the two rows
    // above, which have no .bin ending.
    QTest::newRow("file name without a folder is a file")
        << QStringList{"--whisper-model", "ggml-small.bin"} << QByteArray() << "CWD/ggml-small.bin" << 0;
    // Options override the file one setting at a time: the model comes from the command line, the
    // 2 threads still from the file.
    QTest::newRow("command line wins over config")
        << QStringList{"--config", "CONFIG", "--whisper-model", "/opt/large.bin"}
        << QByteArray(R"({"whisper_model": "m/small.bin", "whisper_threads": 2})") << "/opt/large.bin" << 2;
}

void TstServerOptions::whisper_options() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, config);
    QFETCH(QString, model);
    QFETCH(int, threads);
    QTemporaryDir dir;
    const QString path = dir.filePath("config.json");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(config);
    file.close();
    const CommandLine cl = parse_command_line(to_args(args, path));
    // DIR and CWD are filled in here because the temporary folder does not exist yet when the
    // table is built.
    model.replace(QStringLiteral("DIR"), dir.path()).replace(QStringLiteral("CWD"), QDir::currentPath());
    QCOMPARE(QString::fromStdString(cl.options.whisper_model), model);
    QCOMPARE(cl.options.whisper_threads, threads);
}

void TstServerOptions::queue_and_recording_lengths() {
    QTemporaryDir dir;
    QFile config(dir.filePath("c.json"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    // Each plan sets only some of its fields, so the checks can tell merging from replacing: what
    // the file leaves out has to keep its default.
    config.write(
        R"({"queue": 3, "queue_per_user": 4, "queue_mb": 64, "plans": {"PRO": {"max_audio_seconds": 1200}, "FREE": {"monthly_limit": 5, "allow_whisper": true}}})");
    config.close();
    CommandLine cl = parse_command_line({"--config", config.fileName().toStdString()});
    QCOMPARE(cl.options.queue, 3);
    // 4 per user with a queue of 3 is accepted; the two values are not checked against each other.
    QCOMPARE(cl.options.queue_per_user, 4);
    QCOMPARE(cl.options.queue_mb, 64);
    QCOMPARE(cl.options.plans.find("PRO").max_audio_seconds, 1200);
    // Naming PRO in the file for its recording length must not give it a monthly limit.
    QVERIFY(!cl.options.plans.find("PRO").monthly_limit);
    QCOMPARE(cl.options.plans.find("FREE").max_audio_seconds, 60); // untouched: the default
    QCOMPARE(cl.options.plans.find("FREE").monthly_limit, std::optional<int>(5));
    QVERIFY(cl.options.plans.find("FREE").allow_whisper);
    // The switch is off by default, so the check above can only pass because the file was read.
    QVERIFY(!parse_command_line({}).options.plans.find("FREE").allow_whisper);
    // Zero is a real value here and has to beat the 3 in the file; treating 0 as "not given" would
    // break this.
    cl = parse_command_line({"--queue", "0", "--config", config.fileName().toStdString()});
    QCOMPARE(cl.options.queue, 0);
    QCOMPARE(parse_command_line({}).options.queue, 8);
    cl = parse_command_line(
        {"--queue-per-user", "1", "--queue-mb=512", "--config", config.fileName().toStdString()});
    QCOMPARE(cl.options.queue_per_user, 1);
    QCOMPARE(cl.options.queue_mb, 512);
    QCOMPARE(parse_command_line({}).options.queue_per_user, 2);
    QCOMPARE(parse_command_line({}).options.queue_mb, 128);
}

// Checks the three sources in turn: the file alone gives 50, an option beats the file with 7, and
// with neither the default is 10000.
void TstServerOptions::outbox_room() {
    QTemporaryDir dir;
    QFile config(dir.filePath("c.json"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(R"({"outbox_max_files": 50})");
    config.close();
    QCOMPARE(parse_command_line({"--config", config.fileName().toStdString()}).options.outbox_max_files, 50);
    QCOMPARE(parse_command_line({"--outbox-max-files", "7", "--config", config.fileName().toStdString()})
                 .options.outbox_max_files,
             7);
    QCOMPARE(parse_command_line({}).options.outbox_max_files, 10000);
}

// The address is expected back exactly as written, whichever source it came from.
void TstServerOptions::database_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("expected");
    const QString uri = "postgresql://ondel:pw@db.example:5432/ondel";
    QTest::newRow("none: the SQLite file") << QStringList() << QByteArray() << "";
    QTest::newRow("command line") << QStringList{"--database", uri} << QByteArray() << uri;
    QTest::newRow("short scheme, name=value form") << QStringList{"--database=postgres://db.example/ondel"}
                                                   << QByteArray() << "postgres://db.example/ondel";
    // An address without a host part, with a socket folder in the query. Unlike data_dir, the
    // value must not be joined to the config file's folder.
    QTest::newRow("config file") << QStringList{"--config", "CONFIG"}
                                 << QByteArray(R"({"database": "postgresql:///ondel?host=/run/postgresql"})")
                                 << "postgresql:///ondel?host=/run/postgresql";
    QTest::newRow("command line wins over config")
        << QStringList{"--database", uri, "--config", "CONFIG"}
        << QByteArray(R"({"database": "postgresql://other/ondel"})") << uri;
    // Admin commands take --database, although they refuse service options such as --port.
    QTest::newRow("admin command") << QStringList{"admin", "--database", uri, "list-users"} << QByteArray()
                                   << uri;
}

void TstServerOptions::database() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, config);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString config_path = dir.filePath("ondel.json");
    if (!config.isEmpty()) {
        // The file object lives only in this block, so its destructor flushes and closes the file
        // before the parser reads it.
        QFile f(config_path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(config);
    }
    const CommandLine cl = parse_command_line(to_args(args, config_path));
    QCOMPARE(QString::fromStdString(cl.options.database), expected);
}

void TstServerOptions::until_stdin_closes_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("expected");
    QTest::newRow("not given") << QStringList{"--port", "0"} << false;
    QTest::newRow("given") << QStringList{"--port", "0", "--until-stdin-closes"} << true;
}

void TstServerOptions::until_stdin_closes() {
    QFETCH(QStringList, args);
    QFETCH(bool, expected);
    // No row uses CONFIG, so there is no path to put in.
    const CommandLine cl = parse_command_line(to_args(args, QString()));
    QVERIFY(cl.kind == CommandLine::Kind::serve);
    QCOMPARE(cl.options.until_stdin_closes, expected);
    // The Korean topic particle after the name means the help has to explain the option in a
    // sentence; listing it alone is not enough.
    QVERIFY(QString::fromStdString(usage_text()).contains("--until-stdin-closes 는"));
}

void TstServerOptions::trusted_proxies_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("none by default") << QStringList() << QByteArray() << QStringList();
    // Repeating the option adds to the list in the order given; a later one does not replace an
    // earlier one.
    QTest::newRow("repeated") << QStringList{"--trusted-proxy", "127.0.0.1", "--trusted-proxy", "::1"}
                              << QByteArray() << QStringList{"127.0.0.1", "::1"};
    // Spaces around an entry are dropped, so the second address is stored without the leading
    // blank.
    QTest::newRow("comma list with spaces, name=value form")
        << QStringList{"--trusted-proxy=10.0.0.5, 10.0.0.6"} << QByteArray()
        << QStringList{"10.0.0.5", "10.0.0.6"};
    QTest::newRow("one text per address") << QStringList{"--trusted-proxy", "::FFFF:127.0.0.1,2001:DB8:0::1"}
                                          << QByteArray() << QStringList{"127.0.0.1", "2001:db8::1"};
    // Here the command line does not win but adds: the file's addresses come first, then the
    // option's.
    QTest::newRow("config file and command line")
        << QStringList{"--config", "CONFIG", "--trusted-proxy", "127.0.0.1"}
        << QByteArray(R"({"trusted_proxies": ["192.0.2.1", "192.0.2.2"]})")
        << QStringList{"192.0.2.1", "192.0.2.2", "127.0.0.1"};
}

void TstServerOptions::trusted_proxies() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, config);
    QFETCH(QStringList, expected);
    QTemporaryDir dir;
    const QString config_path = dir.filePath("ondel.json");
    if (!config.isEmpty()) {
        QFile f(config_path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(config);
    }
    const CommandLine cl = parse_command_line(to_args(args, config_path));
    // Copied to a QStringList so that a failed comparison can report which entry differs.
    QStringList got;
    for (const std::string& a : cl.options.trusted_proxies)
        got << QString::fromStdString(a);
    QCOMPARE(got, expected);
    QVERIFY(QString::fromStdString(usage_text()).contains("--trusted-proxy 는"));
}

// Supplies main() with a QCoreApplication, so no display is needed. The generated .moc is included
// below because the Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_GUILESS_MAIN(TstServerOptions)
#include "tst_server_options.moc"
