// A test that runs every case against both ends of the settings link: a server in the test process and the
// running host service.
#pragma once

#include <QObject>
#include <QtTest>

#include <map>
#include <memory>

#include "settings_setups.h"

namespace qovtest::settingslink {

// The global data column "setup" names the end; init() brings it to the baseline before each case and cleanup()
// ends what the case left running.
class TwoEndsTest : public QObject
{
    Q_OBJECT
public:
    static inline const QString InProcess = QStringLiteral("in-process server");
    static inline const QString Program = QStringLiteral("host service program");

protected:
    LinkSetup& setup()
    {
        QFETCH_GLOBAL(QString, setup);
        return *fSetups.at(setup);
    }
    std::unique_ptr<THostOpt> options() { return loadOptions(setup().file()); }

    std::map<QString, std::unique_ptr<LinkSetup>> fSetups;

private slots:
    void initTestCase_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::newRow(qPrintable(InProcess)) << InProcess;
        QTest::newRow(qPrintable(Program)) << Program;
    }
    void initTestCase()
    {
        fSetups[InProcess] = std::make_unique<InProcessSetup>();
        fSetups[Program] = std::make_unique<ProgramSetup>();
        for (const auto& entry : fSetups) {
            const QString error = entry.second->start();
            QVERIFY2(error.isEmpty(), qPrintable(entry.first + QStringLiteral(": ") + error));
        }
    }
    void cleanupTestCase() { fSetups.clear(); }
    void init() { QVERIFY(setup().reset()); }
    void cleanup() { setup().cleanup(); }
};

} // namespace qovtest::settingslink
