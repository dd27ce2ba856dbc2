// Named System V segments: the framework's keys and layout, what a look removes and what it leaves, and waits on
// the key file's lock that end.
#include <QtTest>

#include <QProcess>
#include <QSharedMemory>
#include <QUuid>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_instance_thread.h"
#include "sysv_segment.h"

using TPresence = TSysVSegment::TPresence;
using TCreation = TSysVSegment::TCreation;
Q_DECLARE_METATYPE(TPresence)

namespace {

const char* const MakeRole = "--make-and-end";
const char* const LookRole = "--look";
constexpr int SegmentSize = 16;
constexpr int ValueOffset = 8;
constexpr qint64 StoredValue = 0x0123456789abcdefLL;
constexpr int ChildWait = 15000;

QString uniqueName()
{
    return QStringLiteral("qov_test_") + QUuid::createUuid().toString(QUuid::Id128);
}

QByteArray keyFile(const QString& aName)
{
    return QFile::encodeName(QSharedMemory(aName).nativeKey());
}

// The segment under a name's key as the system lists it; false when there is none.
bool segmentStatus(const QString& aName, shmid_ds& aStatus)
{
    const key_t key = ::ftok(keyFile(aName).constData(), 'Q');
    const int id = key == -1 ? -1 : ::shmget(key, 0, 0);
    return id != -1 && ::shmctl(id, IPC_STAT, &aStatus) == 0;
}

bool segmentExists(const QString& aName)
{
    shmid_ds status {};
    return segmentStatus(aName, status);
}

QString presenceName(TPresence aPresence)
{
    switch (aPresence) {
    case TPresence::Missing:
        return QStringLiteral("missing");
    case TPresence::Denied:
        return QStringLiteral("denied");
    case TPresence::Present:
        break;
    }
    return QStringLiteral("present");
}

// Child role: makes the segment, with this code or with the framework's named shared memory, stores the value and
// ends without giving it back, as a process that was killed.
int makeAndEnd(const QString& aName, bool aFramework)
{
    if (aFramework) {
        auto* memory = new QSharedMemory(aName);
        if (!memory->create(SegmentSize))
            return 1;
        memcpy(static_cast<char*>(memory->data()) + ValueOffset, &StoredValue, sizeof StoredValue);
    } else {
        auto* segment = new TSysVSegment(aName);
        if (segment->create(SegmentSize) != TCreation::Created)
            return 1;
        segment->storeInt64(ValueOffset, StoredValue);
    }
    std::_Exit(0);
}

// Child role, run as another user: what this user sees of the name and whether it can take it.
int lookAtName(const QString& aName)
{
    TSysVSegment segment(aName);
    const TCreation creation = segment.create(SegmentSize);
    TAppInstanceThread taker(aName, TAppInstanceThread::InstanceValue);
    std::printf("presence=%s created=%d exists=%d take=%d\n",
                qPrintable(presenceName(TSysVSegment::presence(aName))), creation == TCreation::Created,
                TAppInstanceThread::isMutexExists(aName), int(taker.takeMarker(400)));
    return 0;
}

// Runs this program in a child role; false when it did not end normally with 0.
bool runChild(const QStringList& aArguments, QByteArray* aOutput = nullptr, const QStringList& aPrefix = {})
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QStringList arguments = QStringList {QCoreApplication::applicationFilePath()} + aArguments;
    child.start(aPrefix.isEmpty() ? arguments.first() : aPrefix.first(),
                aPrefix.isEmpty() ? arguments.mid(1) : aPrefix.mid(1) + arguments);
    if (!child.waitForFinished(ChildWait)) {
        child.kill();
        child.waitForFinished();
        return false;
    }
    if (aOutput)
        *aOutput = child.readAllStandardOutput();
    return child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

// The state letter of a process in /proc; 0 when there is none.
char processState(pid_t aPid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(aPid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2, 1).append('\0').at(0);
}

// Holds the lock of a name's key file, as a process that was stopped while it held it.
class THeldKeyFile
{
public:
    explicit THeldKeyFile(const QString& aName)
        : fFd(::open(keyFile(aName).constData(), O_RDONLY | O_CREAT | O_CLOEXEC, 0640))
    {
        fHeld = fFd != -1 && ::flock(fFd, LOCK_EX | LOCK_NB) == 0;
    }
    ~THeldKeyFile() { unlock(); }
    bool isHeld() const { return fHeld; }
    void unlock()
    {
        if (fFd != -1)
            ::close(fFd);
        fFd = -1;
    }

private:
    int fFd;
    bool fHeld = false;
};

} // namespace

class TestSysVSegment : public QObject
{
    Q_OBJECT

private slots:
    void madeUnderTheFrameworksKey_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("marker name") << QStringLiteral("qov_user_config_alice");
        QTest::newRow("digits and spaces") << QStringLiteral("qov test 42 x");
        QTest::newRow("letters beyond ASCII") << QStringLiteral("qov_user_agent_J\u00fcrgen_\u0430\u0431");
    }

    // What a process of the previous build finds: the framework's segment of that name, mode 0600, the size
    // asked, the stored value, its key file; and nothing of either once released.
    void madeUnderTheFrameworksKey()
    {
        QFETCH(QString, name);
        name += QUuid::createUuid().toString(QUuid::Id128);
        TSysVSegment segment(name);
        QCOMPARE(segment.create(SegmentSize), TCreation::Created);
        segment.storeInt64(ValueOffset, StoredValue);

        struct stat file {};
        QCOMPARE(::stat(keyFile(name).constData(), &file), 0);
        const mode_t mask = ::umask(0);
        ::umask(mask);
        QCOMPARE(file.st_mode & 0777, 0640 & ~mask);
        shmid_ds status {};
        QVERIFY(segmentStatus(name, status));
        QCOMPARE(status.shm_perm.mode & 0777, 0600u);
        QCOMPARE(status.shm_segsz, size_t(SegmentSize));
        QCOMPARE(status.shm_cpid, ::getpid());

        QSharedMemory framework(name);
        QVERIFY2(framework.attach(QSharedMemory::ReadOnly), qPrintable(framework.errorString()));
        QCOMPARE(framework.size(), SegmentSize);
        qint64 value = 0;
        memcpy(&value, static_cast<const char*>(framework.constData()) + ValueOffset, sizeof value);
        QCOMPARE(value, StoredValue);
        framework.detach();

        segment.release();
        QVERIFY(!segmentExists(name));
        QVERIFY(!QFile::exists(QFile::decodeName(keyFile(name))));
        QVERIFY(!framework.attach());
        QCOMPARE(framework.error(), QSharedMemory::NotFound);
    }

    // A segment of the previous build, alive: found and read here, never taken; gone with its last detach.
    void frameworksSegmentIsFoundHere()
    {
        const QString name = uniqueName();
        QSharedMemory framework(name);
        QVERIFY(framework.create(SegmentSize));
        memcpy(static_cast<char*>(framework.data()) + ValueOffset, &StoredValue, sizeof StoredValue);

        QCOMPARE(TSysVSegment::presence(name), TPresence::Present);
        std::optional<qint64> value;
        QCOMPARE(TSysVSegment::readInt64(name, ValueOffset, value), TPresence::Present);
        QCOMPARE(value, std::optional<qint64>(StoredValue));
        TSysVSegment taker(name);
        QCOMPARE(taker.create(SegmentSize), TCreation::Held);
        QVERIFY(framework.isAttached());

        framework.detach();
        QCOMPARE(TSysVSegment::presence(name), TPresence::Missing);
    }

    void leftBehindIsRemoved_data()
    {
        QTest::addColumn<bool>("framework");
        QTest::addColumn<QString>("finder");
        for (const bool framework : {false, true}) {
            const char* maker = framework ? "previous build's" : "this build's";
            for (const char* finder : {"look", "reading", "creation"})
                QTest::addRow("%s segment, %s", maker, finder) << framework << QString::fromLatin1(finder);
        }
    }

    // A segment whose maker has ended and that nobody holds: the first look still sees it and removes it, with
    // its key file; a creation takes the name over under the same key file.
    void leftBehindIsRemoved()
    {
        QFETCH(bool, framework);
        QFETCH(QString, finder);
        const QString name = uniqueName();
        QVERIFY(runChild({QString::fromLatin1(MakeRole), name, framework ? QStringLiteral("1") : QStringLiteral("0")}));
        shmid_ds status {};
        QVERIFY(segmentStatus(name, status));
        QCOMPARE(status.shm_nattch, shmatt_t(0));

        if (finder == QLatin1String("creation")) {
            TSysVSegment segment(name);
            QCOMPARE(segment.create(SegmentSize), TCreation::Created);
            QVERIFY(segmentStatus(name, status));
            QCOMPARE(status.shm_cpid, ::getpid());
            QSharedMemory found(name);
            QVERIFY2(found.attach(QSharedMemory::ReadOnly), qPrintable(found.errorString()));
            qint64 value = -1;
            memcpy(&value, static_cast<const char*>(found.constData()) + ValueOffset, sizeof value);
            QCOMPARE(value, qint64(0));
            return;
        }
        if (finder == QLatin1String("look")) {
            QCOMPARE(TSysVSegment::presence(name), TPresence::Present);
        } else {
            std::optional<qint64> value;
            QCOMPARE(TSysVSegment::readInt64(name, ValueOffset, value), TPresence::Present);
            QCOMPARE(value, std::optional<qint64>(StoredValue));
        }
        QVERIFY(!segmentExists(name));
        QVERIFY(!QFile::exists(QFile::decodeName(keyFile(name))));
        QCOMPARE(TSysVSegment::presence(name), TPresence::Missing);
    }

    // Made a moment ago by a process that still runs and not attached yet (its maker attaches right after
    // making it): no look removes it, and nobody else takes the name.
    void youngSegmentStays()
    {
        const QString name = uniqueName();
        const int fd = ::open(keyFile(name).constData(), O_RDONLY | O_CREAT | O_CLOEXEC, 0640);
        QVERIFY(fd != -1);
        ::close(fd);
        const int id = ::shmget(::ftok(keyFile(name).constData(), 'Q'), SegmentSize, IPC_CREAT | IPC_EXCL | 0600);
        QVERIFY(id != -1);
        const auto remove = qScopeGuard([id, &name] {
            ::shmctl(id, IPC_RMID, nullptr);
            ::unlink(keyFile(name).constData());
        });

        QCOMPARE(TSysVSegment::presence(name), TPresence::Present);
        std::optional<qint64> value;
        QCOMPARE(TSysVSegment::readInt64(name, ValueOffset, value), TPresence::Present);
        TSysVSegment taker(name);
        QCOMPARE(taker.create(SegmentSize), TCreation::Held);
        QCOMPARE(TSysVSegment::presence(name), TPresence::Present);
        QVERIFY(QFile::exists(QFile::decodeName(keyFile(name))));
    }

    void makerRunning_data()
    {
        QTest::addColumn<QString>("process");
        QTest::addColumn<bool>("running");
        QTest::newRow("this process, made now") << "self" << true;
        QTest::newRow("a later process under the maker's number") << "self, made before it started" << false;
        QTest::newRow("ended, not yet reaped") << "zombie" << false;
        QTest::newRow("ended and reaped") << "reaped" << false;
        QTest::newRow("maker out of sight") << "none" << false;
    }

    void makerRunning()
    {
        QFETCH(QString, process);
        QFETCH(bool, running);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        if (process.startsWith(QLatin1String("self"))) {
            QCOMPARE(TSysVSegment::isMakerRunning(::getpid(), process == QLatin1String("self") ? now : 0), running);
            return;
        }
        if (process == QLatin1String("none")) {
            QCOMPARE(TSysVSegment::isMakerRunning(0, now), running);
            return;
        }
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(0);
        QVERIFY(child > 0);
        const auto reap = qScopeGuard([child] { ::waitpid(child, nullptr, 0); });
        if (process == QLatin1String("zombie")) {
            QTRY_VERIFY_WITH_TIMEOUT(processState(child) == 'Z', ChildWait);
        } else {
            QCOMPARE(::waitpid(child, nullptr, 0), child);
        }
        QCOMPARE(TSysVSegment::isMakerRunning(child, now), running);
    }

    // A lock holder that was stopped costs a bounded wait: a creation fails and can be tried again, a release
    // still removes its segment (its key file stays for the next maker), a look leaves the removal to later.
    void stoppedLockHolderNeverFreezes()
    {
        const QString name = uniqueName();
        TSysVSegment owner(name);
        QCOMPARE(owner.create(SegmentSize), TCreation::Created);
        THeldKeyFile holder(name);
        QVERIFY(holder.isHeld());

        owner.release();
        QVERIFY(!segmentExists(name));
        QVERIFY(QFile::exists(QFile::decodeName(keyFile(name))));
        QCOMPARE(owner.create(SegmentSize), TCreation::Failed);

        holder.unlock();
        QCOMPARE(owner.create(SegmentSize), TCreation::Created);
        owner.release();
        QVERIFY(!QFile::exists(QFile::decodeName(keyFile(name))));
    }

    void stoppedLockHolderLeavesLeftBehindToLater()
    {
        const QString name = uniqueName();
        QVERIFY(runChild({QString::fromLatin1(MakeRole), name, QStringLiteral("0")}));
        THeldKeyFile holder(name);
        QVERIFY(holder.isHeld());
        QCOMPARE(TSysVSegment::presence(name), TPresence::Present);
        QVERIFY(segmentExists(name));
        holder.unlock();
        QCOMPARE(TSysVSegment::presence(name), TPresence::Present);
        QVERIFY(!segmentExists(name));
    }

    // Another account finds this one's segment but may not attach it, and cannot take or remove it: its markers
    // see a name that is neither free nor alive.
    void anotherAccountCannotTakeIt()
    {
        if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            QSKIP("playing another user needs root and setpriv");
        const QString name = uniqueName();
        TSysVSegment owner(name);
        QCOMPARE(owner.create(SegmentSize), TCreation::Created);
        owner.storeInt64(ValueOffset, StoredValue);

        const QString uid = QString::number(200000 + QRandomGenerator::global()->bounded(100000u));
        QByteArray output;
        QVERIFY(runChild({QString::fromLatin1(LookRole), name}, &output,
                         {QStringLiteral("setpriv"), QStringLiteral("--reuid=") + uid, QStringLiteral("--regid=") + uid,
                          QStringLiteral("--clear-groups"), QStringLiteral("--")}));
        QCOMPARE(output.trimmed(),
                 QByteArray("presence=denied created=0 exists=0 take=")
                     + QByteArray::number(int(TAppInstanceThread::TTakeResult::Unusable)));

        std::optional<qint64> value;
        QCOMPARE(TSysVSegment::readInt64(name, ValueOffset, value), TPresence::Present);
        QCOMPARE(value, std::optional<qint64>(StoredValue));
        QVERIFY(QFile::exists(QFile::decodeName(keyFile(name))));
    }

};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 4 && std::strcmp(argv[1], MakeRole) == 0)
        return makeAndEnd(QString::fromLocal8Bit(argv[2]), std::strcmp(argv[3], "1") == 0);
    if (argc == 3 && std::strcmp(argv[1], LookRole) == 0)
        return lookAtName(QString::fromLocal8Bit(argv[2]));
    TestSysVSegment test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sysv_segment.moc"
