// The process clock and the shared constants.
#include <QtTest>

#include "global_const.h"
#include "tick_count.h"

class TestTickCount : public QObject
{
    Q_OBJECT
private slots:
    void clockMovesForward();
    void constantsHaveTheirFixedForm();
};

void TestTickCount::clockMovesForward()
{
    const qint64 first = TTickCount::getTickCount();
    QVERIFY(first >= 0);
    // Polls until the tick count has moved at least 20 ms past the first reading, failing if that
    // takes more than 2000 ms.
    QTRY_VERIFY_WITH_TIMEOUT(TTickCount::getTickCount() >= first + 20, 2000);
    const qint64 wall = TTickCount::msecSinceEpoch();
    // The wall-clock reading must agree with Qt's own clock to within one second.
    QVERIFY(qAbs(wall - QDateTime::currentMSecsSinceEpoch()) < 1000);
}

void TestTickCount::constantsHaveTheirFixedForm()
{
    QCOMPARE(GlobalConst::R_AUTH_TEST_PHRASE.size(), 13);
    QCOMPARE(GlobalConst::R_AUTH_TEST_PHRASE.count(QLatin1Char('_')), 1);
    QCOMPARE(GlobalConst::SimpleCryptKey.size(), 44);
    // 44 Base64 characters would decode to 33 bytes, so exactly 32 means the text ends in one
    // padding character.
    QCOMPARE(QByteArray::fromBase64(GlobalConst::SimpleCryptKey.toLatin1()).size(), 32);
}

QTEST_GUILESS_MAIN(TestTickCount)
#include "tst_tick_count.moc"
