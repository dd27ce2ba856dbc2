// Typing characters into a live X server, seen by a second client that holds the keyboard focus.
#include <QtTest>

#include "tick_count.h"
#include "work_channel_client.h"
#include "x11_character_injector.h"
#include "x11_keyboard_impl.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <memory>
#include <vector>

using keyboard::X11CharacterInjector;
using keyboard::X11KeyboardImpl;

namespace {

struct DisplayCloser
{
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct SeenKey
{
    bool press;
    uint keycode;
    uint state;
    KeySym keysym;
};

// A client with a focused window that records every key event it gets, as an application would.
class KeyListener
{
public:
    KeyListener()
        : fListener(qEnvironmentVariable("DISPLAY"))
    {
    }

    Display* display() const { return fListener.ok() ? fListener.display() : nullptr; }

    // Reads what has arrived and tells how many key events there are so far.
    int seen() { return int(fListener.events().size()); }

    SeenKey key(int index)
    {
        const qovtest::SeenInput& seen = fListener.events().at(index);
        return SeenKey{seen.press, seen.detail, seen.state, seen.keysym};
    }
    void forget() { fListener.forget(); }

    // The keysyms that the server's map gives the key code now, NoSymbol columns left out.
    std::vector<KeySym> mapping(uint keycode) const
    {
        const QList<unsigned long> columns = fListener.mapping(keycode);
        return std::vector<KeySym>(columns.begin(), columns.end());
    }

    // Whether every column of the key code that has a keysym has this one.
    bool carriesOnly(uint keycode, KeySym keysym) const
    {
        const std::vector<KeySym> columns = mapping(keycode);
        return !columns.empty() && std::all_of(columns.begin(), columns.end(), [keysym](KeySym s) { return s == keysym; });
    }

    void setMapping(uint keycode, KeySym keysym)
    {
        KeySym columns[2] = {keysym, keysym};
        XChangeKeyboardMapping(fListener.display(), int(keycode), 2, columns, 1);
        XSync(fListener.display(), False);
    }

    uint lockedModifiers() const
    {
        XkbStateRec state{};
        XkbGetState(fListener.display(), XkbUseCoreKbd, &state);
        return state.locked_mods;
    }

    void setLockedModifiers(uint mask)
    {
        XkbLockModifiers(fListener.display(), XkbUseCoreKbd, 0xFF, mask);
        XSync(fListener.display(), False);
    }

private:
    qovtest::InputListener fListener;
};

// An injector on a display connection of its own, as the injection thread has it.
struct OwnInjector
{
    OwnInjector()
        : display(XOpenDisplay(nullptr))
    {
        if (display)
            injector = std::make_unique<X11CharacterInjector>(std::make_unique<X11KeyboardImpl>(display.get()));
    }
    void type(uint codePoint)
    {
        injector->Inject(codePoint, false);
        injector->Inject(codePoint, true);
    }
    // The injector ends before its connection closes.
    void end() { injector.reset(); }

    DisplayPtr display;
    std::unique_ptr<X11CharacterInjector> injector;
};

constexpr uint kFirstCjk = 0x4E00;
constexpr int kWaitMs = 5000;

} // namespace

class TestCharacterInjector : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void typedCharacterArrives_data();
    void typedCharacterArrives();
    void pressKeepsUserLocks_data();
    void pressKeepsUserLocks();
    void characterOnSpareKeyIsFoundAgain();
    void excessCharactersDroppedUntilOldestSpareExpires();
    void everySpareGivenBackAtTheEnd();
    void heldCharactersReleasedAtTheEnd();
    void nothingTypedWithoutSpareKeycodes();
    void characterWithoutKeysymDropped_data();
    void characterWithoutKeysymDropped();
    void borrowedKeyTakenByAnotherInjector();

private:
    // Types 'a' after something that must have been dropped: once the a's events are in, all earlier
    // requests of the injector's connection have been handled, and nothing may stand before them.
    void verifyOnlySentinelFollows(OwnInjector& injector, int keysBefore);
    void verifySparesEmpty();

    std::unique_ptr<KeyListener> fListener;
    std::vector<uint32_t> fSpares;
};

void TestCharacterInjector::initTestCase()
{
    fListener = std::make_unique<KeyListener>();
    QVERIFY2(fListener->display(), "no X display");
    X11KeyboardImpl keyboard(fListener->display());
    fSpares = keyboard.GetUnusedKeycodes();
    QVERIFY2(fSpares.size() >= 2, "the server's keyboard map has too few empty key codes");
    QVERIFY(std::is_sorted(fSpares.rbegin(), fSpares.rend()));
}

void TestCharacterInjector::init()
{
    fListener->setLockedModifiers(0);
    fListener->forget();
}

void TestCharacterInjector::cleanup()
{
    // Whatever a test did, the empty key codes are empty again once its injectors have ended.
    verifySparesEmpty();
    fListener->setLockedModifiers(0);
}

void TestCharacterInjector::verifySparesEmpty()
{
    X11KeyboardImpl keyboard(fListener->display());
    QCOMPARE(keyboard.GetUnusedKeycodes(), fSpares);
}

void TestCharacterInjector::verifyOnlySentinelFollows(OwnInjector& injector, int keysBefore)
{
    injector.type('a');
    QTRY_VERIFY_WITH_TIMEOUT(fListener->seen() >= keysBefore + 2 && fListener->key(fListener->seen() - 1).keycode == 38,
                             kWaitMs);
    QCOMPARE(fListener->seen(), keysBefore + 2);
    QCOMPARE(fListener->key(keysBefore).keycode, 38u);
    QCOMPARE(fListener->key(keysBefore).keysym, KeySym('a'));
}

void TestCharacterInjector::typedCharacterArrives_data()
{
    QTest::addColumn<uint>("codePoint");
    QTest::addColumn<int>("keycode"); // -1: the first spare key code
    QTest::addColumn<uint>("state");
    QTest::addColumn<uint>("keysym");
    QTest::newRow("a") << uint('a') << 38 << 0u << uint('a');
    QTest::newRow("A with Shift") << uint('A') << 38 << uint(ShiftMask) << uint('A');
    QTest::newRow("asterisk with Shift") << uint('*') << 17 << uint(ShiftMask) << uint('*');
    QTest::newRow("tab") << 0x09u << 23 << 0u << 0xFF09u;
    QTest::newRow("line feed is Return") << 0x0Au << 36 << 0u << 0xFF0Du;
    QTest::newRow("CJK on a spare key") << 0x4E2Du << -1 << 0u << 0x1004E2Du;
    QTest::newRow("e acute on a spare key") << 0xE9u << -1 << 0u << 0xE9u;
    QTest::newRow("euro on a spare key") << 0x20ACu << -1 << 0u << 0x10020ACu;
    QTest::newRow("cyrillic zhe on a spare key") << 0x416u << -1 << 0u << 0x1000416u;
}

void TestCharacterInjector::typedCharacterArrives()
{
    QFETCH(uint, codePoint);
    QFETCH(int, keycode);
    QFETCH(uint, state);
    QFETCH(uint, keysym);
    const uint expectedKeycode = keycode < 0 ? fSpares.front() : uint(keycode);

    OwnInjector typist;
    typist.injector->Inject(codePoint, false);
    QTRY_COMPARE_WITH_TIMEOUT(fListener->seen(), 1, kWaitMs);
    const SeenKey press = fListener->key(0);
    QVERIFY(press.press);
    QCOMPARE(press.keycode, expectedKeycode);
    QCOMPARE(press.state, state);
    QCOMPARE(uint(press.keysym), keysym);
    if (keycode < 0)
        QVERIFY(fListener->carriesOnly(expectedKeycode, keysym));

    typist.injector->Inject(codePoint, true);
    QTRY_COMPARE_WITH_TIMEOUT(fListener->seen(), 2, kWaitMs);
    QVERIFY(!fListener->key(1).press);
    QCOMPARE(fListener->key(1).keycode, expectedKeycode);
    // Shift was locked only for the key and is off again.
    QCOMPARE(fListener->lockedModifiers(), 0u);
    typist.end();
}

void TestCharacterInjector::pressKeepsUserLocks_data()
{
    QTest::addColumn<uint>("userLocks");
    QTest::addColumn<uint>("mask");
    QTest::addColumn<uint>("keycode");
    QTest::addColumn<uint>("keysym");
    QTest::newRow("Shift") << 0u << uint(ShiftMask) << 38u << uint('A');
    QTest::newRow("Shift, NumLock set") << uint(Mod2Mask) << uint(ShiftMask) << 38u << uint('A');
    QTest::newRow("Shift, Shift lock set") << uint(ShiftMask) << uint(ShiftMask) << 38u << uint('A');
    QTest::newRow("NumLock") << 0u << uint(Mod2Mask) << 87u << uint(XK_KP_1);
    QTest::newRow("NumLock, NumLock set") << uint(Mod2Mask) << uint(Mod2Mask) << 87u << uint(XK_KP_1);
    QTest::newRow("Shift and NumLock") << 0u << uint(ShiftMask | Mod2Mask) << 87u << uint(XK_KP_End);
    QTest::newRow("Shift and NumLock, NumLock set")
        << uint(Mod2Mask) << uint(ShiftMask | Mod2Mask) << 87u << uint(XK_KP_End);
    QTest::newRow("Shift and NumLock, both set")
        << uint(ShiftMask | Mod2Mask) << uint(ShiftMask | Mod2Mask) << 87u << uint(XK_KP_End);
}

void TestCharacterInjector::pressKeepsUserLocks()
{
    QFETCH(uint, userLocks);
    QFETCH(uint, mask);
    QFETCH(uint, keycode);
    QFETCH(uint, keysym);
    fListener->setLockedModifiers(userLocks);
    QCOMPARE(fListener->lockedModifiers(), userLocks);

    DisplayPtr own(XOpenDisplay(nullptr));
    X11KeyboardImpl keyboard(own.get());
    keyboard.PressKeyDown(keycode, mask);
    keyboard.PressKeyUp(keycode, mask);
    keyboard.Flush();
    QTRY_COMPARE_WITH_TIMEOUT(fListener->seen(), 2, kWaitMs);
    QCOMPARE(fListener->key(0).state & 0xFF, mask | userLocks);
    QCOMPARE(uint(fListener->key(0).keysym), keysym);
    QCOMPARE(fListener->key(1).keycode, keycode);
    // The locks the user had set stay; only those added for the key are gone again.
    QCOMPARE(fListener->lockedModifiers(), userLocks);
}

void TestCharacterInjector::characterOnSpareKeyIsFoundAgain()
{
    OwnInjector typist;
    typist.type(0x4E2D);
    typist.type(0x4E2D);
    QTRY_COMPARE_WITH_TIMEOUT(fListener->seen(), 4, kWaitMs);
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(fListener->key(i).keycode, uint(fSpares.front()));
        QCOMPARE(fListener->key(i).press, i % 2 == 0);
    }
    // The second spare key code was never needed.
    QVERIFY(fListener->mapping(fSpares.at(1)).empty());
    typist.end();
}

void TestCharacterInjector::excessCharactersDroppedUntilOldestSpareExpires()
{
    const int spares = int(fSpares.size());
    OwnInjector typist;
    // Every spare key code is reserved for 200 ms after its use; the burst must fit in that time.
    uint base = kFirstCjk;
    qint64 burstEnd = 0;
    bool fitted = false;
    for (int attempt = 0; attempt < 3 && !fitted; ++attempt) {
        if (attempt > 0) {
            QTRY_VERIFY_WITH_TIMEOUT(TTickCount::getTickCount() > burstEnd + 200, kWaitMs);
            base += uint(spares + 1);
            fListener->forget();
        }
        const qint64 burstStart = TTickCount::getTickCount();
        for (int i = 0; i <= spares; ++i)
            typist.type(base + uint(i));
        burstEnd = TTickCount::getTickCount();
        fitted = burstEnd - burstStart < 150;
    }
    if (!fitted)
        QSKIP("typing the burst took longer than the reservation time");

    QTRY_COMPARE_WITH_TIMEOUT(fListener->seen(), 2 * spares, kWaitMs);
    for (int i = 0; i < spares; ++i) {
        const SeenKey& press = fListener->key(2 * i);
        QCOMPARE(press.keycode, uint(fSpares.at(std::size_t(i))));
        QCOMPARE(uint(press.keysym), 0x1000000u | (base + uint(i)));
        QCOMPARE(fListener->key(2 * i + 1).keycode, press.keycode);
    }
    // The character beyond the spare key codes was dropped, not typed later.
    verifyOnlySentinelFollows(typist, 2 * spares);

    // After the reservation time the key code used longest ago is taken again.
    QTRY_VERIFY_WITH_TIMEOUT(TTickCount::getTickCount() > burstEnd + 200, kWaitMs);
    const uint late = base + uint(spares) + 1;
    fListener->forget();
    typist.type(late);
    QTRY_COMPARE_WITH_TIMEOUT(fListener->seen(), 2, kWaitMs);
    QCOMPARE(fListener->key(0).keycode, uint(fSpares.front()));
    QCOMPARE(uint(fListener->key(0).keysym), 0x1000000u | late);
    typist.end();
}

void TestCharacterInjector::everySpareGivenBackAtTheEnd()
{
    OwnInjector typist;
    for (std::size_t i = 0; i < fSpares.size(); ++i)
        typist.type(kFirstCjk + 0x100 + uint(i));
    QTRY_COMPARE_WITH_TIMEOUT(fListener->seen(), int(2 * fSpares.size()), kWaitMs);
    for (const uint32_t keycode : fSpares)
        QVERIFY(!fListener->mapping(keycode).empty());
    typist.end();
    for (const uint32_t keycode : fSpares)
        QVERIFY(fListener->mapping(keycode).empty());
}

void TestCharacterInjector::heldCharactersReleasedAtTheEnd()
{
    OwnInjector typist;
    typist.injector->Inject('a', false);
    typist.injector->Inject(0x4E2D, false);
    typist.type('b');
    QTRY_COMPARE_WITH_TIMEOUT(fListener->seen(), 4, kWaitMs);

    // The two characters never released are released, each once, before their key codes are given back.
    typist.end();
    QTRY_COMPARE_WITH_TIMEOUT(fListener->seen(), 6, kWaitMs);
    QList<uint> released;
    for (int i = 4; i < 6; ++i) {
        QVERIFY(!fListener->key(i).press);
        released << fListener->key(i).keycode;
    }
    std::sort(released.begin(), released.end());
    QCOMPARE(released, (QList<uint>{38u, uint(fSpares.front())}));
    QCOMPARE(fListener->seen(), 6);
}

void TestCharacterInjector::nothingTypedWithoutSpareKeycodes()
{
    // Another client fills every empty key code before the injector starts.
    for (std::size_t i = 0; i < fSpares.size(); ++i)
        fListener->setMapping(fSpares[i], 0x1002600 + KeySym(i));
    OwnInjector typist;
    typist.type(0x4E2D);
    verifyOnlySentinelFollows(typist, 0);
    typist.end();
    for (const uint32_t keycode : fSpares)
        fListener->setMapping(keycode, NoSymbol);
}

void TestCharacterInjector::characterWithoutKeysymDropped_data()
{
    QTest::addColumn<uint>("codePoint");
    QTest::newRow("code point 0") << 0u;
    QTest::newRow("control character") << 0x1Fu;
    QTest::newRow("C1 control character") << 0x85u;
    QTest::newRow("beyond Unicode") << 0x110000u;
}

void TestCharacterInjector::characterWithoutKeysymDropped()
{
    QFETCH(uint, codePoint);
    OwnInjector typist;
    typist.type(codePoint);
    verifyOnlySentinelFollows(typist, 0);
    for (const uint32_t keycode : fSpares)
        QVERIFY(fListener->mapping(keycode).empty());
    typist.end();
}

void TestCharacterInjector::borrowedKeyTakenByAnotherInjector()
{
    OwnInjector first;
    OwnInjector second;
    const uint firstSpare = fSpares.front();

    first.type(0x4E2D);
    QTRY_COMPARE_WITH_TIMEOUT(fListener->seen(), 2, kWaitMs);
    QCOMPARE(fListener->key(0).keycode, firstSpare);

    // The other injector knows nothing of that and maps its own character onto the same key code.
    second.type(0x416);
    QTRY_COMPARE_WITH_TIMEOUT(fListener->seen(), 4, kWaitMs);
    QCOMPARE(fListener->key(2).keycode, firstSpare);
    QCOMPARE(uint(fListener->key(2).keysym), 0x1000416u);

    // The first injector must type its own character, not whatever its old key code carries now.
    first.type(0x4E2D);
    QTRY_COMPARE_WITH_TIMEOUT(fListener->seen(), 6, kWaitMs);
    QCOMPARE(uint(fListener->key(4).keysym), 0x1004E2Du);
    QVERIFY(fListener->key(4).keycode != firstSpare);
    QCOMPARE(fListener->key(5).keycode, fListener->key(4).keycode);

    // Ending, the first injector leaves the other one's character in place.
    first.end();
    QVERIFY(fListener->carriesOnly(firstSpare, 0x1000416));
    second.end();
}

QTEST_GUILESS_MAIN(TestCharacterInjector)
#include "tst_character_injector.moc"
