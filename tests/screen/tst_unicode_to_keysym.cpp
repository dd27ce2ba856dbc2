// The keysym table for Unicode code points and the candidate keysyms drawn from it.
#include <QtTest>

#include "unicode_to_keysym.h"

#include <map>

using keyboard::kKeySymUnicodeMap;
using keyboard::kKeySymUnicodeMapSize;

Q_DECLARE_METATYPE(std::vector<uint32_t>)

namespace {

// The code point that the table pairs with a keysym, or -1 when the keysym has no pair.
qint64 pairedCodePoint(uint32_t keysym)
{
    // Linear scan that returns the first match. This is the only match, because
    // tableIsSortedWithOneRepeatedCodePoint checks that each keysym appears once.
    for (std::size_t i = 0; i < kKeySymUnicodeMapSize; ++i) {
        if (kKeySymUnicodeMap[i].keysym == keysym)
            return kKeySymUnicodeMap[i].unicode;
    }
    // -1 fits in qint64 beside every uint32 code point, so "no pair" cannot be confused with a
    // real code point.
    return -1;
}

} // namespace

class TestUnicodeToKeysym : public QObject
{
    Q_OBJECT
private slots:
    void tableIsSortedWithOneRepeatedCodePoint();
    void tableCountsEveryKeysymSet();
    void pairs_data();
    void pairs();
    void koreanJamoRunInOrder();
    void candidates_data();
    void candidates();
};

// Three checks on the table: its size is pinned at 770, code points never decrease, and the tab
// (0x09) is the single repeat, with 0xFF09 before 0xFF89.
void TestUnicodeToKeysym::tableIsSortedWithOneRepeatedCodePoint()
{
    QCOMPARE(kKeySymUnicodeMapSize, std::size_t(770));
    for (std::size_t i = 1; i < kKeySymUnicodeMapSize; ++i) {
        const auto& before = kKeySymUnicodeMap[i - 1];
        const auto& after = kKeySymUnicodeMap[i];
        // On failure, the index of the out-of-order entry is printed.
        QVERIFY2(before.unicode <= after.unicode, qPrintable(QString::number(i)));
        if (before.unicode == after.unicode) {
            // Only the tab has two keys, and the main one comes first.
            QCOMPARE(after.unicode, 0x09u);
            QCOMPARE(before.keysym, 0xFF09u);
            QCOMPARE(after.keysym, 0xFF89u);
        }
    }
    std::map<uint32_t, int> keysyms;
    for (std::size_t i = 0; i < kKeySymUnicodeMapSize; ++i)
        QCOMPARE(++keysyms[kKeySymUnicodeMap[i].keysym], 1);
}

// Groups keysyms by their high byte (for example, 0x06C1 falls in set 0x06) and keeps 0x20AC
// apart. The expected counts add up to 769, and with the single euro that makes the table's 770.
void TestUnicodeToKeysym::tableCountsEveryKeysymSet()
{
    std::map<uint32_t, int> perSet;
    int euro = 0;
    for (std::size_t i = 0; i < kKeySymUnicodeMapSize; ++i) {
        const uint32_t keysym = kKeySymUnicodeMap[i].keysym;
        QVERIFY2(keysym > 0xFF, "Latin-1 keysyms need no pair");
        if (keysym == 0x20AC)
            ++euro;
        else
            ++perSet[keysym >> 8];
    }
    const std::map<uint32_t, int> expected{
        {0x01, 57}, {0x02, 22}, {0x03, 35}, {0x04, 64}, {0x05, 48}, {0x06, 93}, {0x07, 71}, {0x08, 39},
        {0x09, 23}, {0x0A, 77}, {0x0B, 12}, {0x0C, 28}, {0x0D, 83}, {0x0E, 91}, {0x13, 3},  {0xFF, 23}};
    QCOMPARE(euro, 1);
    QCOMPARE(perSet, expected);
}

void TestUnicodeToKeysym::pairs_data()
{
    QTest::addColumn<uint>("keysym");
    QTest::addColumn<qint64>("codePoint");
    // Function and keypad keys.
    QTest::newRow("BackSpace") << 0xFF08u << qint64(0x08);
    QTest::newRow("Tab") << 0xFF09u << qint64(0x09);
    QTest::newRow("KP_Tab") << 0xFF89u << qint64(0x09);
    // Return pairs with the line feed, not 0x0D. The carriage return is left with only its Unicode
    // keysym, as the candidates rows show.
    QTest::newRow("Return is a line feed") << 0xFF0Du << qint64(0x0A);
    QTest::newRow("Escape") << 0xFF1Bu << qint64(0x1B);
    QTest::newRow("KP_Multiply") << 0xFFAAu << qint64(0x2A);
    QTest::newRow("KP_Separator") << 0xFFACu << qint64(0x2C);
    QTest::newRow("KP_Divide") << 0xFFAFu << qint64(0x2F);
    QTest::newRow("KP_0") << 0xFFB0u << qint64(0x30);
    QTest::newRow("KP_9") << 0xFFB9u << qint64(0x39);
    QTest::newRow("KP_Equal") << 0xFFBDu << qint64(0x3D);
    QTest::newRow("Delete") << 0xFFFFu << qint64(0x7F);
    // The table gives keypad Enter no pair, unlike the other keypad keys listed above it.
    QTest::newRow("KP_Enter has none") << 0xFF8Du << qint64(-1);
    // Keysyms with an approximate code point.
    QTest::newRow("leftcaret") << 0x0BA3u << qint64(0x3C);
    QTest::newRow("rightcaret") << 0x0BA6u << qint64(0x3E);
    QTest::newRow("underbar") << 0x0BC6u << qint64(0x5F);
    QTest::newRow("overbar") << 0x0BC0u << qint64(0xAF);
    QTest::newRow("enfilledcircbullet") << 0x0AE6u << qint64(0x2022);
    QTest::newRow("Korean_Won") << 0x0EFFu << qint64(0x20A9);
    QTest::newRow("signaturemark") << 0x0ACAu << qint64(0x2613);
    QTest::newRow("enfilledsqbullet") << 0x0AE7u << qint64(0x25AA);
    QTest::newRow("leftpointer") << 0x0AEAu << qint64(0x261C);
    QTest::newRow("rightpointer") << 0x0AEBu << qint64(0x261E);
    QTest::newRow("leftanglebracket") << 0x0ABCu << qint64(0x2329);
    QTest::newRow("rightanglebracket") << 0x0ABEu << qint64(0x232A);
    QTest::newRow("downtack") << 0x0BC2u << qint64(0x22A5);
    QTest::newRow("uptack") << 0x0BCEu << qint64(0x22A4);
    // One of each set.
    QTest::newRow("Latin-2 Aogonek") << 0x01A1u << qint64(0x104);
    QTest::newRow("Latin-3 Hstroke") << 0x02A1u << qint64(0x126);
    QTest::newRow("Latin-4 Amacron") << 0x03C0u << qint64(0x100);
    QTest::newRow("kana_fullstop") << 0x04A1u << qint64(0x3002);
    QTest::newRow("Arabic_hamza") << 0x05C1u << qint64(0x621);
    QTest::newRow("Cyrillic_a") << 0x06C1u << qint64(0x430);
    QTest::newRow("Greek_ALPHA") << 0x07C1u << qint64(0x391);
    QTest::newRow("leftradical") << 0x08A1u << qint64(0x23B7);
    QTest::newRow("soliddiamond") << 0x09E0u << qint64(0x25C6);
    QTest::newRow("emspace") << 0x0AA1u << qint64(0x2003);
    QTest::newRow("hebrew_aleph") << 0x0CE0u << qint64(0x5D0);
    QTest::newRow("Thai_kokai") << 0x0DA1u << qint64(0xE01);
    QTest::newRow("OE") << 0x13BCu << qint64(0x152);
    QTest::newRow("EuroSign") << 0x20ACu << qint64(0x20AC);
    // Keysyms left without a pair.
    for (const uint keysym : {0x06ADu, 0x06BDu, 0x0AD5u, 0x08A2u, 0x08A3u, 0x08A6u, 0x0BA8u, 0x0BA9u, 0x0BC3u,
                              0x0BCFu, 0x0BD6u, 0x0BD8u, 0x0BDAu, 0x09DFu})
        QTest::addRow("0x%04X has none", keysym) << keysym << qint64(-1);
}

void TestUnicodeToKeysym::pairs()
{
    QFETCH(uint, keysym);
    QFETCH(qint64, codePoint);
    QCOMPARE(pairedCodePoint(keysym), codePoint);
}

// The keysyms 0x0EA1–0x0EFA split into two runs, and each run must rise strictly. A keysym with no
// pair gives -1 and fails the check, so every keysym in the range must be in the table.
void TestUnicodeToKeysym::koreanJamoRunInOrder()
{
    // Compatibility jamo and final consonants each climb with the keysym.
    qint64 previousJamo = 0x3130;
    qint64 previousFinal = 0x11A7;
    for (uint32_t keysym = 0x0EA1; keysym <= 0x0EFA; ++keysym) {
        const qint64 code = pairedCodePoint(keysym);
        // Final consonants are 0x0ED4–0x0EEE and 0x0EF8 upward; every other keysym in the loop is
        // a compatibility jamo.
        const bool final = (keysym >= 0x0ED4 && keysym <= 0x0EEE) || keysym >= 0x0EF8;
        qint64& previous = final ? previousFinal : previousJamo;
        QVERIFY2(code > previous, qPrintable(QString::number(keysym, 16)));
        previous = code;
    }
    // Pins the last code point of each run.
    QCOMPARE(previousJamo, qint64(0x318E));
    QCOMPARE(previousFinal, qint64(0x11F9));
}

// Candidate order in these rows: a keysym equal to the code point where the row lists one, then
// the table's keysyms in table order, and every row ends with the Unicode keysym.
void TestUnicodeToKeysym::candidates_data()
{
    QTest::addColumn<uint>("codePoint");
    QTest::addColumn<std::vector<uint32_t>>("keysyms");
    auto u = [](uint32_t code) { return keyboard::UnicodeKeysym(code); };
    QTest::newRow("A") << 0x41u << std::vector<uint32_t>{0x41, u(0x41)};
    // The Latin-1 keysym comes first, then the table's approximate pairing, then the Unicode
    // keysym.
    QTest::newRow("less-than") << 0x3Cu << std::vector<uint32_t>{0x3C, 0x0BA3, u(0x3C)};
    // Tab has no Latin-1 keysym here; its two table keysyms come first, in table order.
    QTest::newRow("tab") << 0x09u << std::vector<uint32_t>{0xFF09, 0xFF89, u(0x09)};
    QTest::newRow("line feed") << 0x0Au << std::vector<uint32_t>{0xFF0D, u(0x0A)};
    QTest::newRow("carriage return") << 0x0Du << std::vector<uint32_t>{u(0x0D)};
    QTest::newRow("euro") << 0x20ACu << std::vector<uint32_t>{0x20AC, u(0x20AC)};
    QTest::newRow("CJK") << 0x4E2Du << std::vector<uint32_t>{u(0x4E2D)};
    QTest::newRow("copyright") << 0xA9u << std::vector<uint32_t>{0xA9, u(0xA9)};
    QTest::newRow("e acute") << 0xE9u << std::vector<uint32_t>{0xE9, u(0xE9)};
    QTest::newRow("y diaeresis, last of Latin-1") << 0xFFu << std::vector<uint32_t>{0xFF, u(0xFF)};
    QTest::newRow("full stop") << 0x2Eu << std::vector<uint32_t>{0x2E, 0xFFAE, u(0x2E)};
    QTest::newRow("digit 5") << 0x35u << std::vector<uint32_t>{0x35, 0xFFB5, u(0x35)};
    QTest::newRow("delete") << 0x7Fu << std::vector<uint32_t>{0xFFFF, u(0x7F)};
    QTest::newRow("no-break space") << 0xA0u << std::vector<uint32_t>{0xA0, u(0xA0)};
    QTest::newRow("C1 control") << 0x85u << std::vector<uint32_t>{u(0x85)};
    // A code point past 0xFF has no Latin-1 keysym, so the table's keysym leads.
    QTest::newRow("A macron") << 0x100u << std::vector<uint32_t>{0x03C0, u(0x100)};
    QTest::newRow("cyrillic A") << 0x410u << std::vector<uint32_t>{0x06E1, u(0x410)};
    // A code point with no table entry gets only its Unicode keysym.
    QTest::newRow("ghe with upturn") << 0x491u << std::vector<uint32_t>{u(0x491)};
    QTest::newRow("code point 0") << 0x0u << std::vector<uint32_t>{u(0)};
    QTest::newRow("last code point") << 0x10FFFFu << std::vector<uint32_t>{u(0x10FFFF)};
}

void TestUnicodeToKeysym::candidates()
{
    QFETCH(uint, codePoint);
    QFETCH(std::vector<uint32_t>, keysyms);
    // The whole vector is compared, so order and duplicates both matter.
    QCOMPARE(keyboard::GetKeySymsForUnicode(codePoint), keysyms);
}

QTEST_GUILESS_MAIN(TestUnicodeToKeysym)
#include "tst_unicode_to_keysym.moc"
