// Windows virtual-key codes to keysyms over the whole code range, and to key codes of a live X server.
#include <QtTest>

#include "keyboard_code_conversion_x.h"

#include <X11/Xlib.h>

#include <map>
#include <memory>
#include <utility>

namespace {

// Expected keysyms (plain, shifted) of every virtual-key code that has one, written out key by key.
std::map<int, std::pair<uint32_t, uint32_t>> expectedKeysyms()
{
    std::map<int, std::pair<uint32_t, uint32_t>> table;
    // `same` stores one keysym for both the plain and shifted forms, while `both` stores two
    // different ones. Both assign through `operator[]`, so a second call for the same code would
    // replace the first entry, not add another.
    auto same = [&table](int code, uint32_t keysym) { table[code] = {keysym, keysym}; };
    auto both = [&table](int code, uint32_t plain, uint32_t shifted) { table[code] = {plain, shifted}; };

    same(0x08, 0xFF08); both(0x09, 0xFF09, 0xFE20); same(0x0C, 0xFF0B); same(0x0D, 0xFF0D);
    same(0x10, 0xFFE1); same(0xA0, 0xFFE1); same(0xA1, 0xFFE2);
    same(0x11, 0xFFE3); same(0xA2, 0xFFE3); same(0xA3, 0xFFE4);
    same(0x12, 0xFFE9); same(0xA4, 0xFFE9); same(0xA5, 0xFFEA);
    same(0x13, 0xFF13); same(0x14, 0xFFE5); same(0x15, 0xFF2D); same(0x19, 0xFF34); same(0x1B, 0xFF1B);
    same(0x1C, 0xFF23); same(0x1D, 0xFF22); same(0x20, 0x20);
    same(0x21, 0xFF55); same(0x22, 0xFF56); same(0x23, 0xFF57); same(0x24, 0xFF50);
    same(0x25, 0xFF51); same(0x26, 0xFF52); same(0x27, 0xFF53); same(0x28, 0xFF54);
    same(0x29, 0xFF60); same(0x2A, 0xFF61); same(0x2B, 0xFF62);
    same(0x2D, 0xFF63); same(0x2E, 0xFFFF); same(0x2F, 0xFF6A);
    // Indexed by digit, so entry 0 is the shifted form of '0'. For example, code 0x33 (digit 3)
    // maps to '3' plain and '#' shifted.
    const uint32_t digitsShifted[] = {')', '!', '@', '#', '$', '%', '^', '&', '*', '('};
    for (int digit = 0; digit < 10; ++digit)
        both(0x30 + digit, static_cast<uint32_t>('0' + digit), digitsShifted[digit]);
    // Letter codes run from 0x41 to 0x5A. For example, 0x43 maps to 'c' plain and 'C' shifted.
    for (int letter = 0; letter < 26; ++letter)
        both(0x41 + letter, static_cast<uint32_t>('a' + letter), static_cast<uint32_t>('A' + letter));
    same(0x5B, 0xFFEB); same(0x5C, 0xFFEC); same(0x5D, 0xFF67);
    // The ten codes from 0x60 to 0x69 each map to 0xFFB0 plus the digit. For example, 0x65 maps to
    // 0xFFB5.
    for (int digit = 0; digit < 10; ++digit)
        same(0x60 + digit, 0xFFB0 + static_cast<uint32_t>(digit));
    same(0x6A, 0xFFAA); same(0x6B, 0xFFAB); same(0x6D, 0xFFAD); same(0x6E, 0xFFAE); same(0x6F, 0xFFAF);
    // Twenty-four consecutive codes, 0x70 to 0x87, map to 0xFFBE to 0xFFD5. The last one is 0xFFBE
    // + 23.
    for (int key = 0; key < 24; ++key)
        same(0x70 + key, 0xFFBE + static_cast<uint32_t>(key));
    same(0x90, 0xFF7F); same(0x91, 0xFF14); same(0x97, 0x1008FF95); same(0x98, 0x1008FF2A);
    same(0xA6, 0x1008FF26); same(0xA7, 0x1008FF27); same(0xA8, 0x1008FF73); same(0xA9, 0x1008FF28);
    same(0xAA, 0x1008FF1B); same(0xAB, 0x1008FF30); same(0xAC, 0x1008FF18);
    same(0xAD, 0x1008FF12); same(0xAE, 0x1008FF11); same(0xAF, 0x1008FF13);
    same(0xB0, 0x1008FF17); same(0xB1, 0x1008FF16); same(0xB2, 0x1008FF15); same(0xB3, 0x1008FF14);
    same(0xB4, 0x1008FF19); same(0xB6, 0x1008FF4A); same(0xB7, 0x1008FF4B);
    both(0xBA, ';', ':'); both(0xBB, '=', '+'); both(0xBC, ',', '<'); both(0xBD, '-', '_');
    both(0xBE, '.', '>'); both(0xBF, '/', '?'); both(0xC0, '`', '~');
    same(0xD8, 0x1008FF03); same(0xD9, 0x1008FF02); same(0xDA, 0x1008FF06); same(0xE8, 0x1008FF05);
    both(0xDB, '[', '{'); both(0xDC, '\\', '|'); both(0xDD, ']', '}'); both(0xDE, '\'', '"');
    same(0xDF, 0xFE11); same(0xE1, 0xFE03); both(0xE2, 0xBB, 0xAB); same(0xE6, 0xFF20);
    same(0xF3, 0xFF2A); same(0xF4, 0xFF2A);
    return table;
}

// The codes between 0x08 and 0xF4 that have no keysym.
QList<int> unmappedInsideRange()
{
    // Single codes come first and ranges are appended after them, so the list is not in ascending
    // order.
    QList<int> codes{0x0A, 0x0B, 0x0E, 0x0F, 0x1A, 0x1E, 0x1F, 0x2C, 0x5E, 0x5F, 0x6C, 0xB5, 0xB8, 0xB9, 0xE0,
                     0xE7};
    // Both ends are included: range(0x16, 0x18) adds three codes.
    auto range = [&codes](int first, int last) {
        for (int code = first; code <= last; ++code)
            codes << code;
    };
    range(0x16, 0x18); range(0x3A, 0x40); range(0x88, 0x8F); range(0x92, 0x96); range(0x99, 0x9F);
    range(0xC1, 0xD7); range(0xE3, 0xE5); range(0xE9, 0xF2);
    return codes;
}

// Deleter that lets the `unique_ptr` close the X connection when the test object goes away.
struct DisplayCloser
{
    void operator()(Display* display) const { XCloseDisplay(display); }
};

} // namespace

class TestKeyboardConversion : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void keysymForEveryCode_data();
    void keysymForEveryCode();
    void expectationCoversTheWholeTable();
    void keycodeOnTheServer_data();
    void keycodeOnTheServer();

private:
    // One connection, opened once, that every row of keycodeOnTheServer uses.
    std::unique_ptr<Display, DisplayCloser> fDisplay;
};

void TestKeyboardConversion::initTestCase()
{
    // A null argument makes Xlib take the display name from the environment. If the connection
    // fails, the QVERIFY2 below fails initTestCase, and QtTest then runs no test function.
    fDisplay.reset(XOpenDisplay(nullptr));
    QVERIFY2(fDisplay, "no X display");
}

void TestKeyboardConversion::keysymForEveryCode_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("shift");
    QTest::addColumn<uint>("keysym");
    const auto table = expectedKeysyms();
    // Two rows per code from 0 to 255, so 512 rows in all. A code missing from the table expects 0
    // in both shift states.
    for (int code = 0; code < 256; ++code) {
        const auto found = table.find(code);
        for (const bool shift : {false, true}) {
            const uint32_t keysym =
                found == table.end() ? 0 : (shift ? found->second.second : found->second.first);
            // Row names look like "0x41" and "0x41+shift".
            QTest::addRow("0x%02X%s", code, shift ? "+shift" : "") << code << shift << uint(keysym);
        }
    }
    // Codes outside the byte range have no keysym either.
    QTest::newRow("-1") << -1 << false << 0u;
    // Tried with shift, so the shifted lookup is also checked past the byte range.
    QTest::newRow("0x141") << 0x141 << true << 0u;
}

void TestKeyboardConversion::keysymForEveryCode()
{
    QFETCH(int, code);
    QFETCH(bool, shift);
    QFETCH(uint, keysym);
    QCOMPARE(uint(keyboard::XKeysymForWindowsKeyCode(code, shift)), keysym);
}

void TestKeyboardConversion::expectationCoversTheWholeTable()
{
    // The expectation above must itself hold 155 mapped codes, and exactly the listed gaps.
    const auto table = expectedKeysyms();
    // A repeated code in expectedKeysyms overwrites its earlier entry. A duplicate would therefore
    // shrink this count rather than grow it.
    QCOMPARE(int(table.size()), 155);
    QList<int> gaps;
    // Every code from 0x08 to 0xF4 is either in the table or in the list of gaps. Together with
    // the size check, this keeps the two lists consistent with each other.
    for (int code = 0x08; code <= 0xF4; ++code) {
        if (!table.count(code))
            gaps << code;
    }
    QList<int> listed = unmappedInsideRange();
    // QCOMPARE on lists depends on order, and unmappedInsideRange builds its list unsorted.
    std::sort(listed.begin(), listed.end());
    QCOMPARE(gaps, listed);
    // `std::map` keeps its keys in ascending order. The first and last keys therefore show that
    // nothing below 0x08 or above 0xF4 was entered.
    QCOMPARE(int(table.begin()->first), 0x08);
    QCOMPARE(int(table.rbegin()->first), 0xF4);
}

void TestKeyboardConversion::keycodeOnTheServer_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("flags");
    QTest::addColumn<int>("keycode");
    // Key codes of the server's default map.
    QTest::newRow("letter A, shift form never asked") << 0x41 << 0 << 38;
    QTest::newRow("letter A, flags ignored") << 0x41 << 0x7FFF << 38;
    QTest::newRow("tab") << 0x09 << 0 << 23;
    QTest::newRow("return") << 0x0D << 0 << 36;
    QTest::newRow("left shift") << 0xA0 << 0 << 50;
    QTest::newRow("left windows") << 0x5B << 0 << 133;
    QTest::newRow("numpad 0") << 0x60 << 0 << 90;
    QTest::newRow("volume mute") << 0xAD << 0 << 121;
    // Codes from the unmapped list convert to no keysym, so no key code can be found for them.
    QTest::newRow("snapshot has no keysym") << 0x2C << 0 << 0;
    QTest::newRow("packet has no keysym") << 0xE7 << 0 << 0;
    // 0x15 does have a keysym in the expectation table. A keysym that is on no key of the server's
    // map still gives key code 0.
    QTest::newRow("kana lock is on no key") << 0x15 << 0 << 0;
    QTest::newRow("code 0") << 0 << 0 << 0;
}

void TestKeyboardConversion::keycodeOnTheServer()
{
    QFETCH(int, code);
    QFETCH(int, flags);
    QFETCH(int, keycode);
    // The flags argument is passed through, but the rows with flags 0 and 0x7FFF expect the same
    // key code.
    QCOMPARE(keyboard::XKeyCodeForWindowsKeyCode(code, flags, fDisplay.get()), keycode);
}

QTEST_GUILESS_MAIN(TestKeyboardConversion)
#include "tst_keyboard_conversion.moc"
