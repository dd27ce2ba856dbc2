// Damaged areas: how they are joined, when the whole screen is grabbed, and that every damaged row is compared
// within three passes however the damage keeps coming.
#include <QtTest>

#include <QRandomGenerator>

#include "damage_areas.h"

Q_DECLARE_METATYPE(QVector<QRect>)
Q_DECLARE_METATYPE(QVector<QVector<QRect>>)

namespace {

const QRect Screen(0, 0, 1920, 1080);

bool near(const QRect& aA, const QRect& aB)
{
    const int d = TDamageAreas::JoinDistance;
    return aA.adjusted(-d, -d, d, d).intersects(aB);
}

// The rows of aDue that a comparison looks at: the phase-th row of the area and every third below.
bool compares(const TDamageAreas::TDueRows& aDue, int aX, int aY)
{
    return aDue.area.contains(aX, aY) && aY >= aDue.area.top() + aDue.phase
        && (aY - aDue.area.top() - aDue.phase) % TDamageAreas::RowSpacing == 0;
}

// Damage of one pass as the capture hands it over: joined first.
using TDamageSequence = QVector<QVector<QRect>>;

// Random damage in a small field, so that areas often join with others that came at other passes: up to aMost
// rectangles a pass of up to aSide pixels across, and now and then a pass without any.
TDamageSequence randomDamage(quint32 aSeed, int aPasses, int aMost, int aSide)
{
    QRandomGenerator random(aSeed);
    TDamageSequence sequence;
    for (int pass = 0; pass < aPasses; ++pass) {
        QVector<QRect> damage;
        for (int i = int(random.bounded(aMost + 1)); i > 0; --i)
            damage.append(QRect(int(random.bounded(320)), int(random.bounded(270)), 1 + int(random.bounded(aSide)),
                                1 + int(random.bounded(aSide))));
        sequence.append(damage);
    }
    return sequence;
}

// Replays aSequence, one pass for each entry and three more, and checks every row of every damaged rectangle: it
// must be compared in the pass it was added for or in one of the two after. The first row that is not is told.
QString firstRowComparedLate(const TDamageSequence& aSequence)
{
    struct TPending
    {
        QRect rect;
        int pass = 0;
        QVector<bool> rowsLeft;
    };
    TDamageAreas areas;
    QVector<TPending> pending;
    for (int pass = 0; pass < aSequence.size() + TDamageAreas::RowSpacing; ++pass) {
        if (pass < aSequence.size()) {
            const QVector<QRect> damage = TDamageAreas::join(aSequence.at(pass));
            areas.add(damage);
            for (const QRect& rect : aSequence.at(pass))
                if (!rect.isEmpty())
                    pending.append(TPending {rect, pass, QVector<bool>(rect.height(), true)});
        }
        const QVector<TDamageAreas::TDueRows> due = areas.takeNextRows();
        for (TPending& damaged : pending) {
            for (int row = 0; row < damaged.rect.height(); ++row) {
                if (!damaged.rowsLeft.at(row))
                    continue;
                const int y = damaged.rect.top() + row;
                if (std::any_of(due.begin(), due.end(), [&](const TDamageAreas::TDueRows& aDue) {
                        return compares(aDue, damaged.rect.left(), y) && compares(aDue, damaged.rect.right(), y);
                    }))
                    damaged.rowsLeft[row] = false;
                else if (pass - damaged.pass >= TDamageAreas::RowSpacing - 1)
                    return QStringLiteral("row %1 of (%2,%3 %4x%5), damaged for pass %6, not compared by pass %7")
                        .arg(y)
                        .arg(damaged.rect.left())
                        .arg(damaged.rect.top())
                        .arg(damaged.rect.width())
                        .arg(damaged.rect.height())
                        .arg(damaged.pass)
                        .arg(pass);
            }
        }
        pending.erase(std::remove_if(pending.begin(), pending.end(),
                                     [](const TPending& aDamaged) { return !aDamaged.rowsLeft.contains(true); }),
                      pending.end());
    }
    return areas.isEmpty() ? QString() : QStringLiteral("areas left after the last pass");
}

} // namespace

class TestDamageAreas : public QObject
{
    Q_OBJECT
private slots:
    void join_data();
    void join();
    void coversMostOf_data();
    void coversMostOf();
    void freshDamageStartsAtItsTopRow();
    void everyDamagedRowIsComparedWithinThreePasses_data();
    void everyDamagedRowIsComparedWithinThreePasses();
    void randomDamageIsComparedRowByRow_data();
    void randomDamageIsComparedRowByRow();
};

void TestDamageAreas::join_data()
{
    QTest::addColumn<QVector<QRect>>("rects");
    QTest::addColumn<QVector<QRect>>("expected");

    const int d = TDamageAreas::JoinDistance;
    QTest::newRow("none") << QVector<QRect> {} << QVector<QRect> {};
    QTest::newRow("empty ones are dropped")
        << QVector<QRect> {QRect(), QRect(5, 5, 0, 3), QRect(1, 2, 3, 4)} << QVector<QRect> {QRect(1, 2, 3, 4)};
    QTest::newRow("far apart stay apart") << QVector<QRect> {QRect(0, 0, 10, 10), QRect(10 + d, 0, 10, 10)}
                                          << QVector<QRect> {QRect(0, 0, 10, 10), QRect(10 + d, 0, 10, 10)};
    QTest::newRow("near across join") << QVector<QRect> {QRect(0, 0, 10, 10), QRect(10 + d - 1, 0, 10, 10)}
                                      << QVector<QRect> {QRect(0, 0, 19 + d, 10)};
    QTest::newRow("near down join") << QVector<QRect> {QRect(0, 0, 10, 10), QRect(0, 10 + d - 1, 10, 10)}
                                    << QVector<QRect> {QRect(0, 0, 10, 19 + d)};
    // The first and the third are far apart, but the second brings them together; the fourth joins the result
    // only once it has grown.
    QTest::newRow("chain") << QVector<QRect> {QRect(0, 0, 10, 10), QRect(300, 0, 10, 10), QRect(20, 0, 275, 4),
                                              QRect(320, 40, 5, 5)}
                           << QVector<QRect> {QRect(0, 0, 325, 45)};
    QVector<QRect> many;
    for (int i = 0; i <= TDamageAreas::MaxAreas; ++i)
        many.append(QRect(i * 100, (i % 7) * 100, 2, 2));
    QTest::newRow("too many: their bounding rectangle") << many << QVector<QRect> {QRect(0, 0, 6402, 602)};
}

void TestDamageAreas::join()
{
    QFETCH(QVector<QRect>, rects);
    QFETCH(QVector<QRect>, expected);
    QVector<QRect> joined = TDamageAreas::join(rects);
    auto byPlace = [](const QRect& aA, const QRect& aB) {
        return std::make_pair(aA.top(), aA.left()) < std::make_pair(aB.top(), aB.left());
    };
    std::sort(joined.begin(), joined.end(), byPlace);
    std::sort(expected.begin(), expected.end(), byPlace);
    QCOMPARE(joined, expected);
    for (const QRect& rect : qAsConst(rects))
        QVERIFY(rect.isEmpty()
                || std::any_of(joined.begin(), joined.end(), [&](const QRect& aArea) { return aArea.contains(rect); }));
    for (int i = 0; i < joined.size(); ++i)
        for (int j = i + 1; j < joined.size(); ++j)
            QVERIFY(!near(joined.at(i), joined.at(j)));
}

void TestDamageAreas::coversMostOf_data()
{
    QTest::addColumn<QVector<QRect>>("joined");
    QTest::addColumn<bool>("most");

    QTest::newRow("nothing") << QVector<QRect> {} << false;
    QTest::newRow("a window") << QVector<QRect> {QRect(100, 100, 800, 600)} << false;
    QTest::newRow("exactly half") << QVector<QRect> {QRect(0, 0, 960, 1080)} << true;
    QTest::newRow("just under half") << QVector<QRect> {QRect(0, 0, 959, 1080)} << false;
    QTest::newRow("two parts together") << QVector<QRect> {QRect(0, 0, 1920, 300), QRect(0, 600, 1920, 300)} << true;
    QTest::newRow("only what lies on the screen counts")
        << QVector<QRect> {QRect(-2000, 0, 2500, 1080), QRect(1900, 0, 500, 1080)} << false;
}

void TestDamageAreas::coversMostOf()
{
    QFETCH(QVector<QRect>, joined);
    QFETCH(bool, most);
    QCOMPARE(TDamageAreas::coversMostOf(joined, Screen), most);
}

// The first comparison of fresh damage starts at its top row, so a change of the whole area goes in one pass.
void TestDamageAreas::freshDamageStartsAtItsTopRow()
{
    TDamageAreas areas;
    QVERIFY(areas.isEmpty());
    areas.add({QRect(760, 391, 400, 300), QRect(10, 10, 5, 5)});
    const QVector<TDamageAreas::TDueRows> first = areas.takeNextRows();
    QCOMPARE(first.size(), 2);
    for (const TDamageAreas::TDueRows& due : first)
        QCOMPARE(due.phase, 0);
    // Then the other two thirds of the rows, and the areas are done.
    QVector<int> phases;
    for (int pass = 0; pass < 2; ++pass)
        for (const TDamageAreas::TDueRows& due : areas.takeNextRows())
            if (due.area == QRect(760, 391, 400, 300))
                phases.append(due.phase);
    std::sort(phases.begin(), phases.end());
    QCOMPARE(phases, (QVector<int> {1, 2}));
    QVERIFY(areas.isEmpty());
    QVERIFY(areas.takeNextRows().isEmpty());
}

void TestDamageAreas::everyDamagedRowIsComparedWithinThreePasses_data()
{
    QTest::addColumn<int>("pattern");
    QTest::addColumn<quint32>("seed");

    // 0: one area damaged again before every pass (an animation that keeps drawing);
    // 1: an area that grows upwards by one row a pass (its top, from which rows are counted, moves each time);
    // 2: random small damage all over, some passes without any.
    QTest::newRow("damaged again every pass") << 0 << 1u;
    QTest::newRow("growing upwards") << 1 << 2u;
    QTest::newRow("random") << 2 << 3u;
    QTest::newRow("random, other seed") << 2 << 4u;
}

void TestDamageAreas::everyDamagedRowIsComparedWithinThreePasses()
{
    QFETCH(int, pattern);
    QFETCH(quint32, seed);

    // Sampled points of the screen, each with the pass of its latest damage not yet compared (-1: none).
    QRandomGenerator random(seed);
    QVector<QPoint> points;
    for (int i = 0; i < 3000; ++i)
        points.append(QPoint(int(random.bounded(640)), int(random.bounded(400))));
    QVector<int> damagedAt(points.size(), -1);

    TDamageAreas areas;
    const int passes = 60;
    for (int pass = 0; pass < passes; ++pass) {
        QVector<QRect> damage;
        if (pattern == 0)
            damage = {QRect(100, 100, 200, 150)};
        else if (pattern == 1)
            damage = {QRect(50, 300 - pass, 300, 1)};
        else if (random.bounded(3) != 0)
            for (int i = int(random.bounded(4)); i > 0; --i)
                damage.append(QRect(int(random.bounded(600)), int(random.bounded(380)), 1 + int(random.bounded(60)),
                                    1 + int(random.bounded(20))));
        damage = TDamageAreas::join(damage);
        areas.add(damage);
        for (int i = 0; i < points.size(); ++i)
            if (damagedAt[i] < 0 && std::any_of(damage.begin(), damage.end(), [&](const QRect& aRect) {
                    return aRect.contains(points[i]);
                }))
                damagedAt[i] = pass;

        const QVector<TDamageAreas::TDueRows> due = areas.takeNextRows();
        for (int i = 0; i < points.size(); ++i) {
            if (damagedAt[i] < 0)
                continue;
            if (std::any_of(due.begin(), due.end(), [&](const TDamageAreas::TDueRows& aDue) {
                    return compares(aDue, points[i].x(), points[i].y());
                }))
                damagedAt[i] = -1;
            else if (pass - damagedAt[i] >= 2)
                QFAIL(qPrintable(QStringLiteral("%1,%2 damaged in pass %3 not compared by pass %4")
                                     .arg(points[i].x())
                                     .arg(points[i].y())
                                     .arg(damagedAt[i])
                                     .arg(pass)));
        }
    }
}

void TestDamageAreas::randomDamageIsComparedRowByRow_data()
{
    QTest::addColumn<TDamageSequence>("given");
    QTest::addColumn<quint32>("firstSeed");
    QTest::addColumn<int>("seeds");
    QTest::addColumn<int>("most");
    QTest::addColumn<int>("side");

    // An area compared on its first turn, then joined with fresh damage and with an area that came in the same
    // pass but is on another turn: its second and third rows (92, 95, 98 and 93, 96, 99) are due in pass 2.
    const TDamageSequence joinedOnOtherTurns {
        {QRect(91, 182, 83, 83), QRect(27, 91, 26, 10)},
        {QRect(27, 0, 83, 83), QRect(187, 91, 19, 83), QRect(236, 166, 83, 83), QRect(182, 91, 83, 19),
         QRect(0, 91, 28, 10)},
    };
    QTest::newRow("joined with areas on other turns") << joinedOnOtherTurns << 0u << 0 << 0 << 0;
    QTest::newRow("random, windows") << TDamageSequence() << 1u << 300 << 3 << 90;
    QTest::newRow("random, small and many") << TDamageSequence() << 1001u << 300 << 8 << 30;
    QTest::newRow("random, strips") << TDamageSequence() << 2001u << 300 << 4 << 12;
}

// Every row of damage, however areas join, is compared within three passes: the given sequence and many random
// ones, each seed replayed on its own.
void TestDamageAreas::randomDamageIsComparedRowByRow()
{
    QFETCH(TDamageSequence, given);
    QFETCH(quint32, firstSeed);
    QFETCH(int, seeds);
    QFETCH(int, most);
    QFETCH(int, side);

    if (!given.isEmpty()) {
        const QString late = firstRowComparedLate(given);
        QVERIFY2(late.isEmpty(), qPrintable(late));
    }
    for (quint32 seed = firstSeed; seed < firstSeed + quint32(seeds); ++seed) {
        const QString late = firstRowComparedLate(randomDamage(seed, 30, most, side));
        QVERIFY2(late.isEmpty(), qPrintable(QStringLiteral("seed %1: %2").arg(seed).arg(late)));
    }
}

QTEST_GUILESS_MAIN(TestDamageAreas)
#include "tst_damage_areas.moc"
