// A server that stays silent past the limit makes the running program register again. Slow: over 75 s.
#include "idserver_options.h"
#include "idserver_server.h"

#include "internet_id_ctrl_thread.h"

#include <QElapsedTimer>
#include <QTest>

using namespace qovtest;

class TstInternetIdSilence : public QObject
{
    Q_OBJECT

private slots:
    void silencePastLimitReconnects();
};

void TstInternetIdSilence::silencePastLimitReconnects()
{
    IdServer server;
    IdHostProcess host;
    QVERIFY(startIdHost(host, idHostOptions(server.listen())));
    QVERIFY(server.waitForControls(1, 20000));
    QElapsedTimer sinceRegistration;
    sinceRegistration.start();

    // One message resets the limit; after it the server says nothing.
    QVERIFY(!server.waitForControls(2, 5000));
    server.sendToControl(77);
    sinceRegistration.restart();

    const int limit = TInternetIdCtrlThread::SilenceLimitMs;
    QVERIFY(!server.waitForControls(2, limit - 2000));
    QVERIFY(server.waitForControls(2, 8000));
    // The limit, one listening round and the pause before the first attempt.
    QVERIFY2(sinceRegistration.elapsed() >= limit, qPrintable(QString::number(sinceRegistration.elapsed())));
    QVERIFY2(sinceRegistration.elapsed() <= limit + 3000, qPrintable(QString::number(sinceRegistration.elapsed())));
    QVERIFY(server.controls().first().closedByHost);
}

QTEST_GUILESS_MAIN(TstInternetIdSilence)
#include "tst_internet_id_silence.moc"
