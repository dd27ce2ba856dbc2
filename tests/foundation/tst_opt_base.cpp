// The options-file base: loading whatever is on disk, and saves that never lose the previous file.
#include <QtTest>

#include "capture_support.h"
#include "opt_base.h"
#include "records_dom.h"

#include <csignal>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A minimal options record with two fields, saved under the root element test_settings. Its member
// defaults ("none" and 5650) equal the fallbacks passed to the read calls, so a load that finds
// nothing usable leaves the same values a fresh object has. The load tests rely on that match.
class TTestOpt : public TOptBase
{
public:
    explicit TTestOpt(const QString& aFileName = QString()) : TOptBase(aFileName)
    {
        // Saves write this root tag and loads look for it;
        // forcedSaveCreatesDirectoryAndOwnerOnlyFile checks the written root against it.
        fXmlRootName = QStringLiteral("test_settings");
    }
    void serializeToNode(QDomElement& aNode) override
    {
        // Writing order is document order: the field-name check in the forced-save test expects
        // secret before port.
        writeStringNodeValue(aNode, QStringLiteral("secret"), secret);
        writeInt32NodeValue(aNode, QStringLiteral("port"), port);
    }
    void unSerializeFromNode(QDomElement& aNode) override
    {
        // The third argument is used when the node is absent. Keeping it equal to the member
        // initializer lets tests first change the members and then detect a reset to defaults.
        secret = readStringNodeValue(aNode, QStringLiteral("secret"), QStringLiteral("none"));
        port = readInt32NodeValue(aNode, QStringLiteral("port"), 5650);
    }
    QString secret = QStringLiteral("none");
    int port = 5650;
};

// Root passes every permission check; this drops the overrides from the calling thread's effective set, so
// that read-only directories refuse root too, and gives them back when it goes.
class WithoutRootOverride
{
public:
    // Reads this thread's capability sets, clears three bits in the effective set only, and writes
    // them back. If either syscall fails, fActive stays false and the destructor restores nothing.
    WithoutRootOverride()
    {
        fHeader.version = _LINUX_CAPABILITY_VERSION_3;
        // pid 0 means the calling thread, so other threads keep their overrides.
        fHeader.pid = 0;
        if (syscall(SYS_capget, &fHeader, fSaved) != 0)
            return;
        // Two 32-bit words carry the bits. Permitted and inheritable sets are copied unchanged,
        // which is what lets the destructor raise the effective bits again.
        __user_cap_data_struct lowered[2] = {fSaved[0], fSaved[1]};
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            lowered[cap / 32].effective &= ~(1u << (cap % 32));
        fActive = syscall(SYS_capset, &fHeader, lowered) == 0;
    }
    ~WithoutRootOverride()
    {
        // Puts back exactly the sets read in the constructor, and only if lowering succeeded.
        if (fActive)
            syscall(SYS_capset, &fHeader, fSaved);
    }

private:
    __user_cap_header_struct fHeader{};
    __user_cap_data_struct fSaved[2]{};
    bool fActive = false;
};

// The file size limit below the document's size makes every write past it fail as on a full disk.
class WithFileSizeLimit
{
public:
    explicit WithFileSizeLimit(rlim_t aBytes)
    {
        // A write past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. With
        // the signal ignored, the write fails with an error instead, which is what the save must
        // cope with. The old handler is kept for restoring.
        fPreviousHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &fSaved);
        rlimit lowered = fSaved;
        // Only the soft limit drops; the hard limit stays, so the destructor may raise the soft
        // limit back.
        lowered.rlim_cur = aBytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~WithFileSizeLimit()
    {
        // The limit returns before the handler does, so the signal stays ignored for as long as
        // the lowered limit is in force.
        setrlimit(RLIMIT_FSIZE, &fSaved);
        std::signal(SIGXFSZ, fPreviousHandler);
    }

private:
    rlimit fSaved{};
    void (*fPreviousHandler)(int) = nullptr;
};

// Gives an empty array when the file cannot be opened, so a missing file and an empty one compare
// equal; callers that must tell them apart check existence separately.
QByteArray readAll(const QString& aPath)
{
    QFile file(aPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed QVERIFY or QCOMPARE here returns only from this helper. The failure is still recorded
// for the running test.
void writeFile(const QString& aPath, const QByteArray& aBytes)
{
    QFile file(aPath);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(aBytes), qint64(aBytes.size()));
}

// Tried, not asked: access() answers for the real user id and so ignores the lowered effective set.
bool canCreateIn(const QString& aDir)
{
    // A random name, so the probe never meets a file the test or the record uses.
    QFile probe(aDir + QStringLiteral("/probe-") + QUuid::createUuid().toString(QUuid::WithoutBraces));
    if (!probe.open(QIODevice::WriteOnly))
        return false;
    probe.remove();
    return true;
}

// Keeps permission, setuid, setgid and sticky bits (mask 07777), or gives -1 when stat fails, so a
// missing file never equals 0600.
int modeOf(const QString& aPath)
{
    struct stat info {};
    if (::stat(QFile::encodeName(aPath).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

// The files beside aFile whose names say that they hold an unreadable copy of it.
QStringList keptCopies(const QString& aFile)
{
    const QFileInfo info(aFile);
    QStringList copies;
    // The wildcard takes any suffix after ".unreadable-", so every kept copy is found whatever its
    // time stamp or extra number.
    for (const QString& name : info.dir().entryList({ info.fileName() + QStringLiteral(".unreadable-*") }, QDir::Files))
        copies << info.dir().filePath(name);
    // entryList is asked for no particular order here; sorting gives callers a stable one.
    copies.sort();
    return copies;
}

} // namespace

// Each value is one way to make a forced save fail; the switch in failedSaveKeepsPreviousFile
// builds each one.
enum class Fault { DirectoryCannotBeCreated, ReadOnlyDirectory, StaleTemporaryStuck, FileSizeLimit, TargetIsDirectory };
Q_DECLARE_METATYPE(Fault)

class TestOptBase : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void loadGivesDefaultsForUnusableFiles_data();
    void loadGivesDefaultsForUnusableFiles();
    void loadReadsTheSavedRecord();
    void forcedSaveCreatesDirectoryAndOwnerOnlyFile();
    void saveReplacesTargetAndStaleTemporary();
    void deferredSaveOnlyMarksPending();
    void emptyFileNameTakesDefaultAtConstruction();
    void failedSaveKeepsPreviousFile_data();
    void failedSaveKeepsPreviousFile();
    void unreadableFileIsKeptBeside_data();
    void unreadableFileIsKeptBeside();
    void everyUnreadableFileGetsACopyOfItsOwn();
    void pathThatIsNoFileIsLeftWithAWarning_data();
    void pathThatIsNoFileIsLeftWithAWarning();

private:
    // Resolves a name inside the temporary directory that init replaces before every test function
    // and data row.
    QString path(const QString& aRelative) const { return fDir->filePath(aRelative); }
    std::unique_ptr<QTemporaryDir> fDir;
};

void TestOptBase::init()
{
    // A fresh directory per test and per row, so no earlier file is seen. Resetting the unique_ptr
    // deletes the previous QTemporaryDir, which removes its tree.
    fDir.reset(new QTemporaryDir());
    QVERIFY(fDir->isValid());
}

void TestOptBase::loadGivesDefaultsForUnusableFiles_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("content");
    // The other rows write their content first. Every row expects load to succeed and to reset
    // both fields.
    QTest::newRow("missing") << false << QByteArray();
    QTest::newRow("empty") << true << QByteArray();
    QTest::newRow("not xml") << true << QByteArray("garbage <<<");
    // Cut off inside an element: not well-formed, although it begins like a saved record.
    QTest::newRow("truncated") << true << QByteArray("<?xml version='1.0'?>\n<test_settings version=\"70250\">\n <sec");
}

void TestOptBase::loadGivesDefaultsForUnusableFiles()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, content);
    const QString file = path(QStringLiteral("settings.xml"));
    if (exists)
        writeFile(file, content);
    TTestOpt record(file);
    // Changed before load, so the checks below prove that load reset the fields rather than never
    // touching them.
    record.secret = QStringLiteral("changed");
    record.port = 1;
    // load reports success even for unusable files; the outcome is defaults, not a failure.
    QVERIFY(record.load());
    QCOMPARE(record.secret, QStringLiteral("none"));
    QCOMPARE(record.port, 5650);
}

void TestOptBase::loadReadsTheSavedRecord()
{
    const QString file = path(QStringLiteral("settings.xml"));
    TTestOpt written(file);
    // The ampersand must be escaped in XML; reading it back unchanged shows escaping and
    // unescaping match.
    written.secret = QStringLiteral("s3cr&t");
    written.port = 6000;
    QVERIFY(written.save(true));
    TTestOpt read(file);
    QVERIFY(read.load());
    QCOMPARE(read.secret, QStringLiteral("s3cr&t"));
    QCOMPARE(read.port, 6000);
}

void TestOptBase::forcedSaveCreatesDirectoryAndOwnerOnlyFile()
{
    // Three missing directory levels, which the forced save has to create.
    const QString file = path(QStringLiteral("a/b/c/settings.xml"));
    TTestOpt record(file);
    record.secret = QStringLiteral("hidden");
    QVERIFY(record.save(true));
    QVERIFY(!record.isSavePending());
    QVERIFY(QFile::exists(file));
    // No temporary remains after success, so it was renamed over the target or removed.
    QVERIFY(!QFile::exists(file + QStringLiteral(".tmp")));
    // Owner read and write only, independent of the umask.
    QCOMPARE(modeOf(file), 0600);
    const qovtest::RecordDom dom(readAll(file));
    QVERIFY(dom.isValid());
    QCOMPARE(dom.root().tagName(), QStringLiteral("test_settings"));
    QCOMPARE(dom.root().attribute(QStringLiteral("version")), QStringLiteral("70250"));
    // Exactly these two children, in this order.
    QCOMPARE(dom.fieldNames(), (QStringList{"secret", "port"}));
    QCOMPARE(dom.field(QStringLiteral("secret")), QStringLiteral("hidden"));
}

void TestOptBase::saveReplacesTargetAndStaleTemporary()
{
    const QString file = path(QStringLiteral("settings.xml"));
    writeFile(file, "old content");
    // The old file starts readable by others (0604), so the later 0600 check shows the mode is
    // set, not inherited.
    QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    // A leftover temporary from an earlier save; the new save must get past it and still succeed.
    writeFile(file + QStringLiteral(".tmp"), "stale");
    TTestOpt record(file);
    record.port = 7000;
    QVERIFY(record.save(true));
    QVERIFY(!QFile::exists(file + QStringLiteral(".tmp")));
    QCOMPARE(qovtest::RecordDom(readAll(file)).field(QStringLiteral("port")), QStringLiteral("7000"));
    // The replaced file's looser mode does not survive: the new one is the owner's only.
    QCOMPARE(modeOf(file), 0600);
}

void TestOptBase::deferredSaveOnlyMarksPending()
{
    const QString file = path(QStringLiteral("settings.xml"));
    TTestOpt record(file);
    // A deferred save returns true without writing anything; it only marks a save as owed.
    QVERIFY(record.save(false));
    QVERIFY(record.isSavePending());
    QVERIFY(!QFile::exists(file));
    QVERIFY(record.save(true));
    QVERIFY(!record.isSavePending());
    QVERIFY(QFile::exists(file));
}

void TestOptBase::emptyFileNameTakesDefaultAtConstruction()
{
    const QString first = path(QStringLiteral("first.xml"));
    // The default name is read when the object is built; changing it afterwards must not move this
    // record.
    TOptBase::fDefaultFileName = first;
    TTestOpt record;
    TOptBase::fDefaultFileName = path(QStringLiteral("second.xml"));
    QCOMPARE(record.fileName(), first);
    QVERIFY(record.save(true));
    QVERIFY(QFile::exists(first));
    QVERIFY(!QFile::exists(TOptBase::fDefaultFileName));
    // Cleared so the record below has neither a name nor a default, and later tests see no default
    // either.
    TOptBase::fDefaultFileName.clear();

    TTestOpt unnamed;
    // Without any file name, a forced save fails and leaves nothing pending.
    QVERIFY(!unnamed.save(true));
    QVERIFY(!unnamed.isSavePending());
}

void TestOptBase::failedSaveKeepsPreviousFile_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::newRow("options directory cannot be created") << Fault::DirectoryCannotBeCreated;
    QTest::newRow("read-only target directory") << Fault::ReadOnlyDirectory;
    QTest::newRow("stale temporary cannot be removed") << Fault::StaleTemporaryStuck;
    QTest::newRow("disk full (file size limit)") << Fault::FileSizeLimit;
    QTest::newRow("rename refused") << Fault::TargetIsDirectory;
}

void TestOptBase::failedSaveKeepsPreviousFile()
{
    QFETCH(Fault, fault);
    const QString dir = path(QStringLiteral("conf"));
    QVERIFY(QDir().mkpath(dir));
    QString file = dir + QStringLiteral("/settings.xml");

    TTestOpt previous(file);
    previous.secret = QStringLiteral("previous secret");
    // A good 0600 file is saved first; every fault must leave these exact bytes behind.
    QVERIFY(previous.save(true));
    const QByteArray before = readAll(file);
    QVERIFY(!before.isEmpty());

    TTestOpt record(file);
    // 4096 characters push the document past the 1024-byte limit of the FileSizeLimit row.
    record.secret = QString(4096, QLatin1Char('n'));

    bool saved = true;
    switch (fault) {
    case Fault::DirectoryCannotBeCreated: {
        // The parent of the options directory is read-only, so the directory cannot be made.
        TTestOpt nested(dir + QStringLiteral("/sub/settings.xml"));
        // Owner read and execute only, so "sub" cannot be made. Root would pass anyway, hence the
        // capability guard below.
        QVERIFY(QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        {
            WithoutRootOverride asUser;
            // If the probe still succeeds, permission bits do not bind this process, so the row is
            // skipped rather than failed.
            if (canCreateIn(dir))
                QSKIP("permission bits are not enforced for this process");
            // The save runs inside the inner scope, so capabilities are back before the checks
            // that follow.
            saved = nested.save(true);
        }
        // The failed save left no directory behind.
        QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/sub")));
        break;
    }
    case Fault::ReadOnlyDirectory: {
        QVERIFY(QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        WithoutRootOverride asUser;
        if (canCreateIn(dir))
            QSKIP("permission bits are not enforced for this process");
        saved = record.save(true);
        break;
    }
    case Fault::StaleTemporaryStuck:
        // A non-empty .tmp directory cannot be removed as a file or written over by the new
        // temporary.
        QVERIFY(QDir().mkpath(file + QStringLiteral(".tmp/occupied")));
        saved = record.save(true);
        // What was in the way is left as it was.
        QVERIFY(QFileInfo(file + QStringLiteral(".tmp/occupied")).isDir());
        break;
    case Fault::FileSizeLimit: {
        // While this guard lives, any write past byte 1024 of a file fails, much as on a full
        // disk.
        WithFileSizeLimit limit(1024);
        saved = record.save(true);
        break;
    }
    case Fault::TargetIsDirectory:
        // The target name is taken by a directory with content: the rename over it fails.
        file = dir + QStringLiteral("/taken");
        QVERIFY(QDir().mkpath(file + QStringLiteral("/inside")));
        // A separate record for that name; record and settings.xml are left untouched.
        saved = TTestOpt(file).save(true);
        QVERIFY(QFileInfo(file + QStringLiteral("/inside")).isDir());
        QVERIFY(!QFileInfo::exists(file + QStringLiteral(".tmp")));
        // Pointed back at settings.xml, so the shared checks below look at the file this case
        // never touched.
        file = dir + QStringLiteral("/settings.xml");
        break;
    }
    // Restored to 0700 for every row, so the checks, the final save and the cleanup of the
    // temporary directory can write.
    QVERIFY(QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));

    QVERIFY(!saved);
    QCOMPARE(readAll(file), before);
    QCOMPARE(modeOf(file), 0600);
    // In the stuck row the .tmp directory is expected to remain.
    if (fault != Fault::StaleTemporaryStuck)
        QVERIFY(!QFileInfo::exists(file + QStringLiteral(".tmp")));

    // Once the fault is gone the same record saves normally.
    if (fault == Fault::StaleTemporaryStuck)
        QVERIFY(QDir(file + QStringLiteral(".tmp")).removeRecursively());
    // The same object saves normally afterwards, so a failed save leaves no state that blocks
    // later saves.
    QVERIFY(record.save(true));
    QCOMPARE(qovtest::RecordDom(readAll(file)).field(QStringLiteral("secret")), record.secret);
}

void TestOptBase::unreadableFileIsKeptBeside_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("kept");
    // A record with a non-default secret. Its full serialization is the "readable" row; a
    // truncation of it is "cut short".
    TTestOpt sample;
    sample.secret = QStringLiteral("precious");
    QByteArray whole;
    sample.serialize(whole);
    QTest::newRow("empty") << QByteArray() << true;
    // Dropping the last ten bytes loses the root's closing tag.
    QTest::newRow("cut short") << whole.left(whole.size() - 10) << true;
    QTest::newRow("binary") << QByteArray("\x00\x13\xfe\xff\x80 binary", 12) << true;
    QTest::newRow("ill-formed") << QByteArray("<test_settings><secret>x</port></test_settings>") << true;
    // Forty nested <a> elements, then forty closings: well-formed, yet expected to be kept aside,
    // so load must refuse nesting this deep.
    QTest::newRow("nested too deep") << QByteArray(40, 'x').replace("x", "<a>") + QByteArray(40, 'x').replace("x", "</a>")
                                     << true;
    QTest::newRow("readable") << whole << false;
    // Well-formed with a different root: left in place, not copied.
    QTest::newRow("readable, another root") << QByteArray("<other><secret>s</secret></other>") << false;
}

void TestOptBase::unreadableFileIsKeptBeside()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, kept);
    const QString file = path(QStringLiteral("settings.xml"));
    writeFile(file, content);
    TTestOpt record(file);
    if (kept) {
        // Escaped so characters in the temporary path are not read as pattern syntax.
        const QString escaped = QRegularExpression::escape(file);
        // ignoreMessage also requires the message; the test fails if it never appears. The copy
        // name is the file name plus ".unreadable-", eight digits, a dash and six digits.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral(
            "^Warning! Options file %1 is unreadable; kept as %1\\.unreadable-\\d{8}-\\d{6}; defaults are used\\.$").arg(escaped)));
    }
    QVERIFY(record.load());
    if (!kept) {
        QVERIFY(keptCopies(file).isEmpty());
        QCOMPARE(readAll(file), content);
        return;
    }
    QCOMPARE(record.secret, QStringLiteral("none"));
    // Moved aside, not copied: nothing remains at the path.
    QVERIFY(!QFile::exists(file));
    // The save that follows on defaults writes a new file and leaves the copy as it was.
    QVERIFY(record.save(true));
    QVERIFY(QFile::exists(file));
    const QStringList copies = keptCopies(file);
    QCOMPARE(copies.size(), 1);
    // The copy holds the original bytes unchanged.
    QCOMPARE(readAll(copies.first()), content);
    // A later load finds the new file readable and keeps nothing more.
    TTestOpt again(file);
    QVERIFY(again.load());
    QCOMPARE(keptCopies(file).size(), 1);
}

void TestOptBase::everyUnreadableFileGetsACopyOfItsOwn()
{
    const QString file = path(QStringLiteral("settings.xml"));
    // Distinct and all unreadable, so the copies can be told apart by content.
    const QList<QByteArray> contents {"first <", "second <", "third <"};
    for (const QByteArray& content : contents) {
        writeFile(file, content);
        TTestOpt record(file);
        QVERIFY(record.load());
    }
    // Within one second the names differ by a number; none replaced another.
    const QStringList copies = keptCopies(file);
    // Three loads give three copies.
    QCOMPARE(copies.size(), contents.size());
    QStringList held;
    for (const QString& copy : copies)
        held << QString::fromLatin1(readAll(copy));
    // Sorted by content, so the comparison does not depend on how the copies are named.
    held.sort();
    QCOMPARE(held, (QStringList {"first <", "second <", "third <"}));
}

void TestOptBase::pathThatIsNoFileIsLeftWithAWarning_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("said");
    QTest::newRow("empty folder") << "folder"
                                  << "a folder";
    QTest::newRow("folder with content") << "full folder"
                                         << "a folder";
    QTest::newRow("named pipe") << "pipe"
                                << "not a regular file";
}

// Nothing there can be read or kept aside, so it stays as it is; the user is told once while it stays, though the
// options are loaded again and again, and again when it comes back after a good file.
void TestOptBase::pathThatIsNoFileIsLeftWithAWarning()
{
    QFETCH(QString, kind);
    QFETCH(QString, said);
    const QString file = path(QStringLiteral("settings.xml"));
    // Builds the entry at the path: a FIFO through mkfifo, or a directory through mkpath, with one
    // file inside for "full folder". It returns false on failure for QVERIFY, and is called again
    // after a good file has been removed.
    const auto makeEntry = [&] {
        if (kind == QLatin1String("pipe"))
            return ::mkfifo(QFile::encodeName(file).constData(), 0600) == 0;
        if (!QDir().mkpath(file))
            return false;
        if (kind == QLatin1String("full folder"))
            writeFile(file + QStringLiteral("/inside"), "kept");
        return true;
    };
    QVERIFY(makeEntry());
    // The exact text expected; "said" differs between folders and the pipe.
    const QString warning = QStringLiteral("Warning! Options file %1 is %2; defaults are used.").arg(file, said);
    qovtest::DebugTextCollector log;
    // Three fresh records each load and reset port, yet the count below expects a single warning.
    for (int round = 0; round < 3; ++round) {
        TTestOpt record(file);
        record.port = 1;
        QVERIFY(record.load());
        QCOMPARE(record.port, 5650);
    }
    QCOMPARE(log.texts().count(warning), 1);
    QVERIFY(keptCopies(file).isEmpty());
    if (kind == QLatin1String("full folder"))
        QCOMPARE(readAll(file + QStringLiteral("/inside")), QByteArray("kept"));
    if (kind != QLatin1String("pipe")) {
        // Not tried for the pipe. A forced save onto a directory fails, leaving the directory and
        // no temporary.
        QVERIFY(!TTestOpt(file).save(true));
        QVERIFY(QFileInfo(file).isDir());
        QVERIFY(!QFileInfo::exists(file + QStringLiteral(".tmp")));
    }

    // A good file in its place is read without a word; the same trouble later is told again.
    QVERIFY(QFileInfo(file).isDir() ? QDir(file).removeRecursively() : QFile::remove(file));
    TTestOpt good(file);
    good.port = 6001;
    QVERIFY(good.save(true));
    TTestOpt read(file);
    QVERIFY(read.load());
    QCOMPARE(read.port, 6001);
    QVERIFY(QFile::remove(file));
    QVERIFY(makeEntry());
    TTestOpt again(file);
    QVERIFY(again.load());
    // A second warning shows that the good load in between reset the once-only state.
    QCOMPARE(log.texts().count(warning), 2);
}

QTEST_GUILESS_MAIN(TestOptBase)
#include "tst_opt_base.moc"
