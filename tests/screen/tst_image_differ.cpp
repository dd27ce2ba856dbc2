// Change detection: exact rectangles for the cases that matter, and coverage against a brute-force pixel diff.
#include <QtTest>

#include <QRandomGenerator>

#include "image_differ.h"

Q_DECLARE_METATYPE(QList<QRect>)

namespace {

const QRgb Base = 0xff808080;
const QRgb Changed = 0xff20c040;

QImage patterned(const QSize& aSize, QImage::Format aFormat)
{
    QImage image(aSize, QImage::Format_RGB32);
    image.fill(Base);
    return image.convertToFormat(aFormat);
}

// The rows one call compares: every third row of the area from its phase, down to the last row.
QVector<int> comparedRows(const QRect& aArea, int aPhase)
{
    QVector<int> rows;
    for (int y = aArea.top() + aPhase; y <= aArea.bottom(); y += 3)
        rows.append(y);
    return rows;
}

// Marks every pixel that a list of rectangles covers.
QVector<quint8> coverage(const QSize& aSize, const QList<QRect>& aRects)
{
    QVector<quint8> covered(aSize.width() * aSize.height(), 0);
    for (const QRect& r : aRects)
        for (int y = r.top(); y <= r.bottom(); ++y)
            std::fill(covered.begin() + y * aSize.width() + r.left(),
                      covered.begin() + y * aSize.width() + r.right() + 1, quint8(1));
    return covered;
}

} // namespace

class TestImageDiffer : public QObject
{
    Q_OBJECT
private slots:
    void compare_data();
    void compare();
    void appendsToTheResultList();
    void paddingIsNoChange_data();
    void paddingIsNoChange();
    void coversEveryChange_data();
    void coversEveryChange();
};

// Each row builds two 100 by 40 images that match except at the listed changes, then states the
// rectangles, the answer and the incompatibility flag that one call of compareImages with the
// row's area, phase and step must give.
void TestImageDiffer::compare_data()
{
    QTest::addColumn<QSize>("previousSize");
    QTest::addColumn<int>("previousFormat");
    QTest::addColumn<int>("format");
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QVector<QPoint>>("changes");
    QTest::addColumn<int>("phase");
    QTest::addColumn<int>("step");
    QTest::addColumn<QList<QRect>>("expected");
    QTest::addColumn<bool>("incompatible");

    const QSize size(100, 40);
    const int rgb32 = QImage::Format_RGB32;
    const QRect all(QPoint(0, 0), size);
    // Takes inclusive corners, unlike QRect(x, y, w, h): rect(10, 4, 12, 5) is three pixels wide
    // and two tall.
    auto rect = [](int x1, int y1, int x2, int y2) { return QRect(QPoint(x1, y1), QPoint(x2, y2)); };
    using Rects = QList<QRect>;
    using Points = QVector<QPoint>;

    QTest::newRow("identical") << size << rgb32 << rgb32 << all << Points{} << 1 << 4 << Rects{} << false;
    // One extra row in the previous image makes the pair incompatible, so the changed pixel is
    // never reported.
    QTest::newRow("size mismatch") << QSize(100, 41) << rgb32 << rgb32 << all << Points{{10, 4}} << 1 << 4
                                   << Rects{} << true;
    QTest::newRow("depth mismatch") << size << int(QImage::Format_RGB16) << rgb32 << all << Points{{10, 4}} << 1
                                    << 4 << Rects{} << true;
    QTest::newRow("area outside") << size << rgb32 << rgb32 << QRect(200, 0, 10, 10) << Points{{10, 4}} << 1 << 4
                                  << Rects{} << false;
    // Phase 1 compares rows 1, 4, 7 and so on, so row 4 is compared; the change at x 10 is
    // reported two columns wider and one row taller, as 10..12 by 4..5.
    QTest::newRow("single pixel") << size << rgb32 << rgb32 << all << Points{{10, 4}} << 1 << 4
                                  << Rects{rect(10, 4, 12, 5)} << false;
    // Row 5 is skipped by phase 1, whose rows are 1, 4, 7, so its change goes unreported in this
    // call.
    QTest::newRow("row of another phase") << size << rgb32 << rgb32 << all << Points{{10, 5}} << 1 << 4 << Rects{}
                                          << false;
    // Changes at x 10 and 37 share one run ending at 39; at x 10 and 38 they split into two runs,
    // 10..12 and 38..40.
    QTest::newRow("27 apart: one run") << size << rgb32 << rgb32 << all << Points{{10, 4}, {37, 4}} << 1 << 4
                                       << Rects{rect(10, 4, 39, 5)} << false;
    QTest::newRow("28 apart: two runs") << size << rgb32 << rgb32 << all << Points{{10, 4}, {38, 4}} << 1 << 4
                                        << Rects{rect(10, 4, 12, 5), rect(38, 4, 40, 5)} << false;
    // Rows 1 and 10 are both compared in phase 1 and merge into one rectangle down to row 11; rows
    // 1 and 13 do not.
    QTest::newRow("9 rows below joins") << size << rgb32 << rgb32 << all << Points{{10, 1}, {10, 10}} << 1 << 4
                                        << Rects{rect(10, 1, 12, 11)} << false;
    QTest::newRow("12 rows below stays apart") << size << rgb32 << rgb32 << all << Points{{10, 1}, {10, 13}} << 1
                                               << 4 << Rects{rect(10, 1, 12, 2), rect(10, 13, 12, 14)} << false;
    Points block;
    for (int y = 3; y <= 20; ++y)
        for (int x = 20; x <= 30; ++x)
            block.append(QPoint(x, y));
    // Phase 0 compares rows 3, 6 and on to 18 of the block, which covers rows 3 to 20; the
    // rectangle reaches row 19, one past the last compared row, not 20.
    QTest::newRow("block gives one rectangle") << size << rgb32 << rgb32 << all << block << 0 << 4
                                               << Rects{rect(20, 3, 32, 19)} << false;
    // Row 39 is compared by phase 0 (0, 3, ..., 39) and by phase 3 (3, 6, ..., 39); the one extra
    // row is clipped at the image's bottom.
    QTest::newRow("last row") << size << rgb32 << rgb32 << all << Points{{10, 39}} << 0 << 4
                              << Rects{rect(10, 39, 12, 39)} << false;
    QTest::newRow("last row, other phase") << size << rgb32 << rgb32 << all << Points{{10, 39}} << 3 << 4
                                           << Rects{rect(10, 39, 12, 39)} << false;
    // The two columns added to the right are clipped at column 99: a change at 99 gives 99..99, a
    // change at 98 gives 98..99.
    QTest::newRow("last column only") << size << rgb32 << rgb32 << all << Points{{99, 4}} << 1 << 4
                                      << Rects{rect(99, 4, 99, 5)} << false;
    QTest::newRow("column before the last") << size << rgb32 << rgb32 << all << Points{{98, 4}} << 1 << 4
                                            << Rects{rect(98, 4, 99, 5)} << false;
    QTest::newRow("bottom right corner") << size << rgb32 << rgb32 << all << Points{{99, 39}} << 3 << 4
                                         << Rects{rect(99, 39, 99, 39)} << false;
    // Row 0 is not reported, so phase 5 does not start at row 0 or 2; the row 3 change is
    // reported, as it is under phase 3.
    QTest::newRow("phase 5 compares the rows of phase 3") << size << rgb32 << rgb32 << all
                                                          << Points{{10, 0}, {10, 3}} << 5 << 4
                                                          << Rects{rect(10, 3, 12, 4)} << false;
    // The change on row 0 is reported, as under phase 0.
    QTest::newRow("negative phase is clamped") << size << rgb32 << rgb32 << all << Points{{10, 0}} << -2 << 4
                                               << Rects{rect(10, 0, 12, 1)} << false;
    // Under phase 3 row 5 would be skipped, yet with step 0 it is reported.
    QTest::newRow("step 0 compares every row") << size << rgb32 << rgb32 << all << Points{{10, 5}} << 3 << 0
                                               << Rects{rect(10, 5, 12, 6)} << false;
    // The area spans x 5..24 and y 5..24: the change at x 4 lies outside and is ignored, the one
    // at x 24 is clipped to one column.
    QTest::newRow("part of the image") << size << rgb32 << rgb32 << QRect(5, 5, 20, 20)
                                       << Points{{4, 8}, {24, 8}} << 0 << 4 << Rects{rect(24, 8, 24, 9)} << false;
    QTest::newRow("one column wide") << size << rgb32 << rgb32 << QRect(50, 0, 1, 40) << Points{{50, 4}} << 1
                                     << 4 << Rects{rect(50, 4, 50, 5)} << false;
    const int rgb888 = QImage::Format_RGB888;
    // Three bytes per pixel: the expected rectangles match those of 32-bit pixels, the last column
    // included.
    QTest::newRow("24-bit pixels") << size << rgb888 << rgb888 << all << Points{{10, 4}, {99, 7}} << 1 << 4
                                   << Rects{rect(10, 4, 12, 5), rect(99, 7, 99, 8)} << false;
    const int rgb16 = QImage::Format_RGB16;
    QTest::newRow("16-bit pixels") << size << rgb16 << rgb16 << all << Points{{99, 4}} << 1 << 4
                                   << Rects{rect(99, 4, 99, 5)} << false;
    const int mono = QImage::Format_Mono;
    // One bit per pixel: the pair is incompatible even though both images have the same format.
    QTest::newRow("pixels narrower than a byte") << size << mono << mono << all << Points{{10, 4}} << 1 << 4
                                                 << Rects{} << true;
}

void TestImageDiffer::compare()
{
    QFETCH(QSize, previousSize);
    QFETCH(int, previousFormat);
    QFETCH(int, format);
    QFETCH(QRect, area);
    QFETCH(QVector<QPoint>, changes);
    QFETCH(int, phase);
    QFETCH(int, step);
    QFETCH(QList<QRect>, expected);
    QFETCH(bool, incompatible);

    // Only the previous image takes the row's size and format; the current one is always 100 by
    // 40.
    QImage previous = patterned(previousSize, QImage::Format(previousFormat));
    QImage current(QSize(100, 40), QImage::Format_RGB32);
    current.fill(Base);
    for (const QPoint& p : changes)
        current.setPixel(p, Changed);
    // Both images go through the same conversion from Base, so they match wherever no change was
    // set.
    current = current.convertToFormat(QImage::Format(format));

    QList<QRect> result;
    // Starts opposite to the expected value, so the check below fails unless compareImages writes
    // the flag either way.
    bool isIncompatible = !incompatible;
    const bool found = TImageDiffer::compareImages(current, previous, area, phase, step, result, isIncompatible);
    QCOMPARE(result, expected);
    // In every row of this table the answer equals whether the list came back non-empty.
    QCOMPARE(found, !expected.isEmpty());
    QCOMPARE(isIncompatible, incompatible);
}

void TestImageDiffer::appendsToTheResultList()
{
    QImage previous = patterned(QSize(64, 16), QImage::Format_RGB32);
    QImage current = previous.copy();
    QList<QRect> result{QRect(1, 2, 3, 4)};
    bool incompatible = true;
    // Nothing changed, but the list already held an entry: it stays, and the answer reflects the list.
    QVERIFY(TImageDiffer::compareImages(current, previous, current.rect(), 1, 4, result, incompatible));
    QCOMPARE(result, QList<QRect>{QRect(1, 2, 3, 4)});
    QVERIFY(!incompatible);
    // Phase 1 compares row 1, so this change is appended after the old entry as (5,1)..(7,2).
    current.setPixel(5, 1, Changed);
    QVERIFY(TImageDiffer::compareImages(current, previous, current.rect(), 1, 4, result, incompatible));
    QCOMPARE(result.size(), 2);
    QCOMPARE(result.at(1), QRect(QPoint(5, 1), QPoint(7, 2)));
}

void TestImageDiffer::paddingIsNoChange_data()
{
    QTest::addColumn<int>("format");
    // Each listed pixel has its colour bytes flipped with XOR 0x00102030, which leaves the top
    // byte alone.
    QTest::addColumn<QVector<QPoint>>("changes"); // colour changes, besides padding bytes changed everywhere
    QTest::addColumn<QList<QRect>>("expected");

    const int rgb32 = QImage::Format_RGB32;
    auto rect = [](int x1, int y1, int x2, int y2) { return QRect(QPoint(x1, y1), QPoint(x2, y2)); };
    QTest::newRow("padding only") << rgb32 << QVector<QPoint> {} << QList<QRect> {};
    QTest::newRow("padding and one colour") << rgb32 << QVector<QPoint> {{40, 4}} << QList<QRect> {rect(40, 4, 42, 5)};
    QTest::newRow("padding and the last column")
        << rgb32 << QVector<QPoint> {{99, 7}} << QList<QRect> {rect(99, 7, 99, 8)};
    // With an alpha channel the top byte is a colour.
    QTest::newRow("alpha counts") << int(QImage::Format_ARGB32) << QVector<QPoint> {}
                                  << QList<QRect> {rect(0, 1, 99, 38)};
}

// The top byte of an RGB32 pixel is padding that the server fills as it likes: a difference there is no change.
void TestImageDiffer::paddingIsNoChange()
{
    QFETCH(int, format);
    QFETCH(QVector<QPoint>, changes);
    QFETCH(QList<QRect>, expected);

    // Both images start uninitialised; the loop below writes every 32-bit word of them.
    QImage previous(100, 40, QImage::Format(format));
    QImage current(previous.size(), previous.format());
    for (int y = 0; y < previous.height(); ++y) {
        auto* before = reinterpret_cast<quint32*>(previous.scanLine(y));
        auto* after = reinterpret_cast<quint32*>(current.scanLine(y));
        for (int x = 0; x < previous.width(); ++x) {
            // The two top bytes, x*7+y and x*5+3y+1, differ at every pixel: their difference
            // 2x-2y-1 is odd, so it is never a multiple of 256.
            before[x] = 0x00808080u | (quint32(x * 7 + y) << 24);
            after[x] = 0x00808080u | (quint32(x * 5 + y * 3 + 1) << 24);
        }
    }
    for (const QPoint& p : changes)
        reinterpret_cast<quint32*>(current.scanLine(p.y()))[p.x()] ^= 0x00102030u;

    QList<QRect> result;
    bool incompatible = true;
    QCOMPARE(TImageDiffer::compareImages(current, previous, current.rect(), 1, 4, result, incompatible),
             !expected.isEmpty());
    // Matching formats clear the flag even though every pixel's bytes differ.
    QVERIFY(!incompatible);
    QCOMPARE(result, expected);
}

void TestImageDiffer::coversEveryChange_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRect>("area");
    QTest::addColumn<int>("pattern"); // 0 random pixels at the given density, 1 isolated grid of single pixels
    QTest::addColumn<double>("density");
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<bool>("paddingScrambled"); // the padding bytes of the current image differ everywhere

    // Each row has a fixed seed, so every run draws the same random images and changes.
    QTest::newRow("sparse, odd size") << QSize(301, 203) << QRect(0, 0, 301, 203) << 0 << 0.002 << 1u << false;
    QTest::newRow("medium, sub-area") << QSize(257, 131) << QRect(7, 3, 240, 120) << 0 << 0.05 << 2u << false;
    QTest::newRow("dense") << QSize(199, 101) << QRect(0, 0, 199, 101) << 0 << 0.6 << 3u << false;
    QTest::newRow("tiny image") << QSize(2, 2) << QRect(0, 0, 2, 2) << 0 << 0.5 << 4u << false;
    QTest::newRow("4K noise") << QSize(3840, 2160) << QRect(0, 0, 3840, 2160) << 0 << 0.001 << 5u << false;
    QTest::newRow("4K dense noise") << QSize(3840, 2160) << QRect(0, 0, 3840, 2160) << 0 << 0.3 << 6u << false;
    // Pixels 30 columns and 12 rows apart never join: far more rectangles than the table holds.
    QTest::newRow("4K isolated pixels") << QSize(3840, 2160) << QRect(0, 0, 3840, 2160) << 1 << 0.0 << 7u << false;
    QTest::newRow("sparse, padding scrambled") << QSize(301, 203) << QRect(0, 0, 301, 203) << 0 << 0.002 << 8u << true;
}

void TestImageDiffer::coversEveryChange()
{
    QFETCH(QSize, size);
    QFETCH(QRect, area);
    QFETCH(int, pattern);
    QFETCH(double, density);
    QFETCH(quint32, seed);
    QFETCH(bool, paddingScrambled);

    QRandomGenerator random(seed);
    QImage previous(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<quint32*>(previous.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            line[x] = 0xff000000u | (random.generate() & 0xffffffu);
    }
    QImage current = previous.copy();
    // Maps density onto the 32-bit range of generate(): 0.05 gives about 214.7 million, so about
    // 5% of pixels change.
    const quint32 threshold = quint32(density * 4294967295.0);
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<quint32*>(current.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            // Pattern 1 changes pixels on a grid, every 30th column of every 12th row.
            const bool change = pattern == 0 ? random.generate() < threshold : (x % 30 == 0 && y % 12 == 0);
            if (change)
                line[x] ^= 0x00010101u;
            if (paddingScrambled)
                line[x] = (line[x] & 0x00ffffffu) | (random.generate() & 0xff000000u) | 0x01000000u;
        }
    }

    const int width = size.width();
    // Masks off the top byte, so padding differences never count as a change here.
    auto differs = [&](int x, int y) { return ((current.pixel(x, y) ^ previous.pixel(x, y)) & 0x00ffffffu) != 0; };
    QVector<quint8> coveredByAllPhases(width * size.height(), 0);
    // Phases 0 to 3 with step 4 make one cycle; each phase is checked on its own, then all four
    // together.
    for (int phase = 0; phase < 4; ++phase) {
        QList<QRect> result;
        bool incompatible = true;
        TImageDiffer::compareImages(current, previous, area, phase, 4, result, incompatible);
        QVERIFY(!incompatible);
        // The list must stay strictly below MaxRects entries.
        QVERIFY(result.size() < TImageDiffer::MaxRects);
        // Grid rows are multiples of 12, which only phases 0 and 3 compare; phases 1 and 2 see no
        // change at all.
        if (pattern == 1 && phase % 3 == 0) // the table filled up; its last entry took the rest of the area
            QCOMPARE(result.size(), TImageDiffer::MaxRects - 1);
        for (const QRect& r : result) {
            QVERIFY2(area.contains(r), qPrintable(QStringLiteral("rectangle outside the area, phase %1").arg(phase)));
            bool hasChange = false;
            for (int y = r.top(); y <= r.bottom() && !hasChange; ++y)
                for (int x = r.left(); x <= r.right() && !hasChange; ++x)
                    hasChange = differs(x, y);
            // Each rectangle must hold at least one real change.
            QVERIFY2(hasChange, "a rectangle without any change");
        }
        const QVector<quint8> covered = coverage(size, result);
        // A change on a row that this phase compares must be covered; changes on other rows may be
        // missed until another phase.
        for (int y : comparedRows(area, phase))
            for (int x = area.left(); x <= area.right(); ++x)
                if (differs(x, y) && !covered[y * width + x])
                    QFAIL(qPrintable(QStringLiteral("change at %1,%2 missed in phase %3").arg(x).arg(y).arg(phase)));
        // Merges this phase's coverage into the union the final check uses.
        for (int i = 0; i < covered.size(); ++i)
            coveredByAllPhases[i] |= covered[i];
    }
    // The four phases of a cycle together cover every change of the area, the last row and column included.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (differs(x, y) && !coveredByAllPhases[y * width + x])
                QFAIL(qPrintable(QStringLiteral("change at %1,%2 never reported").arg(x).arg(y)));
}

// Runs the test with QCoreApplication rather than a GUI application.
QTEST_GUILESS_MAIN(TestImageDiffer)
#include "tst_image_differ.moc"
