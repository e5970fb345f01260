// What the account rules make of Unicode text: the email key, names and passwords, and the tables
// behind them (server/unicode_text.h), which must agree with what Qt 5 computed when the stored keys
// were made.

#include "account_rules.h"
#include "api_error.h"
#include "unicode_text.h"

#include <QRandomGenerator>
#include <QtTest>
#include <iterator>

namespace ut = unicode_text;

namespace {

// Qt's categories in the order of QChar::Category.
const ut::Category QT_CATEGORIES[] = {
    ut::Category::Mn, ut::Category::Mc, ut::Category::Me, ut::Category::Nd, ut::Category::Nl,
    ut::Category::No, ut::Category::Zs, ut::Category::Zl, ut::Category::Zp, ut::Category::Cc,
    ut::Category::Cf, ut::Category::Cs, ut::Category::Co, ut::Category::Cn, ut::Category::Lu,
    ut::Category::Ll, ut::Category::Lt, ut::Category::Lm, ut::Category::Lo, ut::Category::Pc,
    ut::Category::Pd, ut::Category::Ps, ut::Category::Pe, ut::Category::Pi, ut::Category::Pf,
    ut::Category::Po, ut::Category::Sm, ut::Category::Sc, ut::Category::Sk, ut::Category::So,
};

// Copies by length, so the invalid UTF-8 in some rows reaches the account rules unchanged.
std::string std_bytes(const QByteArray& bytes) {
    return bytes.toStdString();
}

// Not QString::fromUcs4, which takes U+FEFF at the start for a byte order mark.
QString one_code_point(char32_t c) {
    // Up to U+FFFF one UTF-16 unit is enough. Above that two are needed: U+10400 becomes D801
    // DC00.
    if (!QChar::requiresSurrogates(uint(c)))
        return QString(QChar(ushort(c)));
    const QChar units[] = {QChar(QChar::highSurrogate(uint(c))), QChar(QChar::lowSurrogate(uint(c)))};
    return QString(units, 2);
}

// The refusal's text, or "" when accepted.
template <typename Check> QString refusal(Check check) {
    // Only ApiError counts as a refusal. Another exception passes through and fails the test
    // instead of looking like a refused input.
    try {
        check();
        return QString();
    } catch (const ApiError& e) {
        return QString::fromUtf8(e.what());
    }
}

} // namespace

class TstUnicodeText : public QObject {
    Q_OBJECT
private slots:
    void email_keys_data();
    void email_keys();
    void names_data();
    void names();
    void passwords_data();
    void passwords();
    void same_as_qt5();
};

void TstUnicodeText::email_keys_data() {
    QTest::addColumn<QByteArray>("email");
    QTest::addColumn<QByteArray>("key");
    QTest::newRow("ASCII") << QByteArray("Kim@Example.COM") << QByteArray("kim@example.com");
    // Folding is one letter to one letter. Full case folding would turn ß into "ss" and so give a
    // different key.
    QTest::newRow("sharp s stays one letter") << QByteArray("Straße") << QByteArray("straße");
    QTest::newRow("capital sharp s") << QByteArray("ẞ") << QByteArray("ß");
    // U+0130 has a folding only in the full and Turkic forms, so here it keeps its place and does
    // not become a plain i.
    QTest::newRow("dotted capital I stays") << QByteArray("İi") << QByteArray("İi");
    // The final ς folds to σ as well, so a word gives one key whether it was typed in capitals or
    // small letters.
    QTest::newRow("Greek sigmas, final one too") << QByteArray("ΣΟΦΟΣ σοφος") << QByteArray("σοφοσ σοφοσ");
    // Folding is not the same as lower-casing: for these letters the key holds the capitals.
    QTest::newRow("Cherokee small letters fold to capitals") << QByteArray("Ꭰꭰ") << QByteArray("ᎠᎠ");
    QTest::newRow("full-width letters") << QByteArray("ＫＩＭ@ｅｘ") << QByteArray("ｋｉｍ@ｅｘ");
    QTest::newRow("Kelvin sign") << QByteArray("\u212A") << QByteArray("k");
    // Full folding would give two letters, ἀ and ι. The key keeps the single ᾀ.
    QTest::newRow("Greek with iota below: one letter") << QByteArray("ᾈ") << QByteArray("ᾀ");
    // U+10400 folds to U+10428. In UTF-16 each is a surrogate pair, so folding has to work on
    // whole code points.
    QTest::newRow("beyond U+FFFF") << QByteArray("𐐀@x") << QByteArray("𐐨@x");
    QTest::newRow("Hangul unchanged") << QByteArray("김@예시.한국") << QByteArray("김@예시.한국");
    // Trimming covers more than ASCII: the ideographic space, the no-break space, the line
    // separator and U+0085 go too.
    QTest::newRow("white space trimmed at both ends")
        << QByteArray(" \t\u3000Kim@x.kr\u00a0\u2028\u0085") << QByteArray("kim@x.kr");
    // U+200B and U+180E are format characters, not white space, so trimming stops at them.
    QTest::newRow("invisible format characters stay")
        << QByteArray("\u200bA\u180e") << QByteArray("\u200ba\u180e");
    // The three bytes EF BB BF are dropped in front of the A but kept behind it, where they are
    // the character U+FEFF. The literal is split before "A", because A is a hex digit and would be
    // read as part of \xBF.
    QTest::newRow("byte order mark dropped only at the very start") << QByteArray("\xEF\xBB\xBF"
                                                                                  "A\xEF\xBB\xBF")
                                                                    << QByteArray("a\xEF\xBB\xBF");
    // C0 AF gives two replacement characters. The surrogate ED A0 80 and the cut-off F0 9F 98 give
    // three each, hence repeated(6): one for each byte, not one for each broken sequence. The
    // split before "b" keeps that letter out of the hex escape.
    QTest::newRow("each invalid byte replaced") << QByteArray("A\xC0\xAF"
                                                              "b\xED\xA0\x80\xF0\x9F\x98")
                                                << QByteArray("a\xEF\xBF\xBD\xEF\xBF\xBD"
                                                              "b" +
                                                              QByteArray("\xEF\xBF\xBD").repeated(6));
    // Later Unicode versions fold both letters. Folding them here would change keys that were
    // stored with the Unicode 13 tables.
    QTest::newRow("letters assigned after Unicode 13 unchanged")
        << QByteArray("\u2C2F\U00010570") << QByteArray("\u2C2F\U00010570");
}

void TstUnicodeText::email_keys() {
    QFETCH(QByteArray, email);
    QFETCH(QByteArray, key);
    QCOMPARE(QByteArray::fromStdString(account_rules::email_key(std_bytes(email))), key);
}

void TstUnicodeText::names_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("stored"); // empty: refused
    QTest::newRow("Hangul, trimmed") << QByteArray("\u3000김온델 ") << QByteArray("김온델");
    // The joiner U+200D is a format character, as is the refused U+202E below, so checked_name()
    // cannot refuse that whole category.
    QTest::newRow("emoji joined") << QByteArray("👩\u200D💻 Kim") << QByteArray("👩\u200D💻 Kim");
    QTest::newRow("non-joiner") << QByteArray("می\u200Cخواهم") << QByteArray("می\u200Cخواهم");
    QTest::newRow("direction override") << QByteArray("evil\u202Egpj.exe") << QByteArray();
    // Split because "\x01b" would be read as the single character 0x1B.
    QTest::newRow("control character") << QByteArray("a\x01"
                                                     "b")
                                       << QByteArray();
    // U+0085 and U+2028 count as white space and are trimmed at the ends, so these two rows put
    // them between letters, where they must be refused.
    QTest::newRow("C1 control character") << QByteArray("a\u0085b") << QByteArray();
    QTest::newRow("line separator inside") << QByteArray("a\u2028b") << QByteArray();
    QTest::newRow("not assigned") << QByteArray("a\u0378") << QByteArray();
    QTest::newRow("private use") << QByteArray("a\uE000") << QByteArray();
    QTest::newRow("noncharacter") << QByteArray("a\uFDD0") << QByteArray();
    QTest::newRow("noncharacter beyond U+FFFF") << QByteArray("a\U0001FFFF") << QByteArray();
    // U+1FAE0 has no assignment in Unicode 13, so it is refused like the unassigned U+0378 above.
    QTest::newRow("emoji of Unicode 14") << QByteArray("a\U0001FAE0") << QByteArray();
}

void TstUnicodeText::names() {
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, stored);
    std::string result;
    // The result stays empty when checked_name() throws. It is compared only after the refusal
    // text was found empty.
    const QString why = refusal([&] { result = account_rules::checked_name(std_bytes(name)); });
    if (stored.isEmpty()) {
        // Only the start of the message is compared, so the rest of it may vary.
        QVERIFY2(why.startsWith(QStringLiteral("이름에 쓸 수 없는 문자")), qPrintable(why));
    } else {
        QVERIFY2(why.isEmpty(), qPrintable(why));
        QCOMPARE(QByteArray::fromStdString(result), stored);
    }
}

void TstUnicodeText::passwords_data() {
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QString>("expected"); // the start of the refusal; empty: accepted
    const QString no_letter = QStringLiteral("비밀번호에는 글자나 숫자가");
    const QString control = QStringLiteral("비밀번호에 쓸 수 없는 문자");
    // The passwords in these rows have eight characters or more, so the rows differ in the kind of
    // characters and not in being short.
    QTest::newRow("Hangul") << QByteArray("비밀번호비밀번호") << QString();
    QTest::newRow("full-width digits") << QByteArray("１２３４５６７８") << QString();
    // One letter or number among seven dots is enough. The Roman numeral and the superscript digit
    // below count, though neither is a decimal digit.
    QTest::newRow("Roman numeral") << QByteArray("Ⅻ.......") << QString();
    QTest::newRow("superscript digit") << QByteArray("².......") << QString();
    QTest::newRow("spaces only") << QByteArray("        ") << no_letter;
    QTest::newRow("symbols only") << QByteArray("!@#$%^&*") << no_letter;
    // These are capital letters by category, and same_as_qt5() expects is_letter_or_number() to
    // say so. The password check has to leave out code points above U+FFFF by itself.
    QTest::newRow("letters beyond U+FFFF do not count") << QByteArray("𝐀𝐁𝐂𝐃𝐄𝐅𝐆𝐇") << no_letter;
    // The letters satisfy the other rule, so the refusal must come from the control character
    // U+007F.
    QTest::newRow("delete character") << QByteArray("password\x7f") << control;
    QTest::newRow("C1 control character") << QByteArray("pass\u0085word") << control;
}

void TstUnicodeText::passwords() {
    QFETCH(QByteArray, password);
    QFETCH(QString, expected);
    const QString why = refusal([&] { account_rules::check_password(std_bytes(password)); });
    if (expected.isEmpty())
        QVERIFY2(why.isEmpty(), qPrintable(why));
    else
        QVERIFY2(why.startsWith(expected), qPrintable(why));
}

// Every code point, and random byte strings, against Qt 5.15 (Unicode 13.0), whose QString computed
// the keys and checks before the service had tables of its own.
void TstUnicodeText::same_as_qt5() {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // QSKIP returns from the function, so the comparisons below run on Qt 5 only.
    QSKIP("Qt 6 follows a later Unicode version than the stored keys");
#endif
    QStringList differences;
    const auto differ = [&](char32_t c, const char* what) {
        // Stops collecting at 20 entries. A wrong table could otherwise put thousands of code
        // points into the failure message.
        if (differences.size() < 20)
            differences << QStringLiteral("U+%1 %2").arg(uint(c), 4, 16, QLatin1Char('0')).arg(what);
    };
    // Surrogates are included: category, letter, noncharacter and space are compared for them too,
    // and only case folding leaves them out.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Qt's category value is the index into QT_CATEGORIES, so a changed order in that table
        // would show up here as false differences.
        if (ut::category(c) != QT_CATEGORIES[QChar::category(uint(c))])
            differ(c, "category");
        if (ut::is_letter_or_number(c) != QChar::isLetterOrNumber(uint(c)))
            differ(c, "letter or number");
        if (ut::is_noncharacter(c) != QChar::isNonCharacter(uint(c)))
            differ(c, "noncharacter");
        // QChar holds one UTF-16 unit. Without the limit the cast would wrap, and U+10020 would be
        // compared as the space U+0020.
        if (c <= 0xFFFF && ut::is_space(c) != QChar(ushort(c)).isSpace())
            differ(c, "space");
        // A lone surrogate is not a character that a string can hold as valid text, so its folding
        // is not compared.
        if (c < 0xD800 || c > 0xDFFF) {
            const std::u32string folded = ut::case_folded(std::u32string(1, c));
            // Comparing whole sequences also catches a folding that yields more than one code
            // point.
            if (one_code_point(c).toCaseFolded().toUcs4() != QVector<uint>(folded.begin(), folded.end()))
                differ(c, "case folding");
        }
    }
    // Byte strings mostly of UTF-8 lead bytes, continuation bytes, spaces and letters.
    const QByteArray pieces[] = {"\xEF\xBB\xBF",
                                 "\x80",
                                 "\xBF",
                                 "\xC2",
                                 "\xE0",
                                 "\xED",
                                 "\xF0",
                                 "\xF4",
                                 "\xF5",
                                 "\xFF",
                                 " ",
                                 "\xC2\xA0",
                                 "\xE3\x80\x80",
                                 "A",
                                 "\xC3\x9F",
                                 "\xCE\xA3",
                                 "\xF0\x90\x90\x80",
                                 "\xE1\xBE\x88",
                                 "\xA0",
                                 "\x85"};
    // The fixed seed gives the same byte strings on each run, so a difference can be reproduced.
    QRandomGenerator random(20240101);
    for (int i = 0; i < 20000; ++i) {
        QByteArray bytes;
        // bounded(8) gives 0 to 7 and the loop counts down through 0, so a string has one to eight
        // pieces and is never empty.
        for (int n = int(random.bounded(8)); n >= 0; --n)
            bytes += pieces[random.bounded(int(std::size(pieces)))];
        // Decoding drops a byte order mark at the start and replaces invalid bytes. Trimming and
        // folding follow in the comparison below, and email_key() must match the result of all
        // these steps.
        const QString text = QString::fromUtf8(bytes);
        const std::string key = account_rules::email_key(bytes.toStdString());
        if (QByteArray::fromStdString(key) != text.trimmed().toCaseFolded().toUtf8() &&
            differences.size() < 20)
            differences << QStringLiteral("email key of %1").arg(QString::fromLatin1(bytes.toHex()));
    }
    // Checked once at the end, so a failure lists the differences collected from both loops.
    QVERIFY2(differences.isEmpty(), qPrintable(differences.join(QStringLiteral(", "))));
}

QTEST_GUILESS_MAIN(TstUnicodeText)
#include "tst_unicode_text.moc"
