// Start-up: reads the command line, takes the role's markers and runs the role.
#include "command_line_processor.h"

#include "app_instance_thread.h"
#include "fm_settings.h"
#include "global_const.h"
#include "global_host.h"
#include "host_module.h"
#include "host_tray_module.h"
#include "host_work_module.h"
#include "local_endpoint.h"
#include "process_utils_base.h"
#include "version.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDebug>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTranslator>

#include <atomic>
#include <memory>
#include <vector>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <X11/Xlib.h>

QStringList TCommandLineProcessor::fArgumentList;

namespace {

const char* const TextAlreadyRunning = QT_TRANSLATE_NOOP("QObject", "Is already running.");
const char* const TextHostOrAgentRunning = QT_TRANSLATE_NOOP("QObject", "Host or Agent is already running.");
const char* const TextMutexProblem = QT_TRANSLATE_NOOP("QObject", "Unable to open. Mutex problem.");

constexpr int AliveTimeout = 5000;

// The marker threads a role keeps. Leaving the start-up by any path asks every one of them to stop before it
// awaits and frees any, so their ends overlap instead of adding up.
class TMarkerGuard
{
public:
    TMarkerGuard() = default;
    ~TMarkerGuard()
    {
        for (const auto& thread : fThreads)
            thread->requestStop();
        fThreads.clear();
    }

    void keep(std::unique_ptr<TAppInstanceThread> aThread) { fThreads.push_back(std::move(aThread)); }

    TMarkerGuard(const TMarkerGuard&) = delete;
    TMarkerGuard& operator=(const TMarkerGuard&) = delete;

private:
    std::vector<std::unique_ptr<TAppInstanceThread>> fThreads;
};

// Turns SIGTERM and SIGINT into an ordinary quit of the event loop, so that a role ended from
// outside still runs its normal end and releases its markers. The signals are caught from before the
// markers are taken; a signal that comes before the event loop waits in the pipe and ends the loop as
// soon as it runs, instead of killing a process that already holds its markers.
class TQuitOnSignal
{
public:
    TQuitOnSignal()
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fFds) != 0)
            return;
        sWriteFd = fFds[0];
        sReadFd = fFds[1];
        struct sigaction action = {};
        action.sa_handler = &TQuitOnSignal::onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, &fOldTerm);
        ::sigaction(SIGINT, &action, &fOldInt);
        fInstalled = true;
    }

    ~TQuitOnSignal()
    {
        if (!fInstalled)
            return;
        ::sigaction(SIGTERM, &fOldTerm, nullptr);
        ::sigaction(SIGINT, &fOldInt, nullptr);
        sWriteFd = -1;
        sReadFd = -1;
        fNotifier.reset();
        ::close(fFds[0]);
        ::close(fFds[1]);
    }

    // Once the application object exists: a signal (also one already caught) quits its event loop.
    void attach() { fNotifier = quitNotifier(); }

    // A notifier for the current application object; none when no signal is being caught.
    static std::unique_ptr<QSocketNotifier> quitNotifier()
    {
        const int fd = sReadFd;
        if (fd < 0)
            return nullptr;
        auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [fd] {
            char byte = 0;
            if (::read(fd, &byte, 1) == 1)
                QCoreApplication::quit();
        });
        return notifier;
    }

    TQuitOnSignal(const TQuitOnSignal&) = delete;
    TQuitOnSignal& operator=(const TQuitOnSignal&) = delete;

private:
    static void onSignal(int)
    {
        const int fd = sWriteFd;
        if (fd >= 0) {
            const char byte = 1;
            const ssize_t written = ::write(fd, &byte, 1);
            (void)written;
        }
    }

    static std::atomic<int> sWriteFd;
    static std::atomic<int> sReadFd;
    int fFds[2] = {-1, -1};
    bool fInstalled = false;
    std::unique_ptr<QSocketNotifier> fNotifier;
    struct sigaction fOldTerm = {};
    struct sigaction fOldInt = {};
};

std::atomic<int> TQuitOnSignal::sWriteFd{-1};
std::atomic<int> TQuitOnSignal::sReadFd{-1};

// Windows are drawn by the raster engine alone: the platform's OpenGL integration, which would load a software
// renderer of some 50 MB into the process at its first window, is left out unless the user chose one.
void leaveOutOpenGl()
{
    static const char* const Variable = "QT_XCB_GL_INTEGRATION";
    if (!qEnvironmentVariableIsSet(Variable))
        qputenv(Variable, "none");
}

// The refusal box, on an application object of its own that goes with the box. The reason also goes
// to the debug stream, so that a start without anyone watching the display leaves a trace.
void showRefusal(int& argc, char** argv, const char* aText)
{
    leaveOutOpenGl();
    QApplication app(argc, argv);
    const QString text = QCoreApplication::translate("QObject", aText);
    qWarning().noquote() << text;
    QMessageBox box(QMessageBox::Critical, QCoreApplication::translate("QObject", "Attention"), text, QMessageBox::Ok);
    // A refused start ended from outside closes its box like a click on OK.
    const auto quitOnSignal = TQuitOnSignal::quitNotifier();
    box.exec();
}

// Takes the named marker and keeps it under the guard. A live marker refuses the start with
// aAliveText, or silently without one; a marker that can be neither taken nor seen alive refuses
// it with the mutex-problem text.
bool takeMarkerOrRefuse(int& argc, char** argv, TMarkerGuard& aGuard, const QString& aName, const char* aAliveText)
{
    auto thread = std::make_unique<TAppInstanceThread>(aName, TAppInstanceThread::InstanceValue);
    switch (thread->takeMarker(AliveTimeout)) {
    case TAppInstanceThread::TTakeResult::Taken:
        thread->start();
        aGuard.keep(std::move(thread));
        return true;
    case TAppInstanceThread::TTakeResult::Alive:
        if (aAliveText)
            showRefusal(argc, argv, aAliveText);
        return false;
    case TAppInstanceThread::TTakeResult::Unusable:
        break;
    }
    showRefusal(argc, argv, TextMutexProblem);
    return false;
}

// The application object of a role that shows windows.
std::unique_ptr<QCoreApplication> buildApplication(int& argc, char** argv, QTranslator& aTranslator)
{
    leaveOutOpenGl();
    auto app = std::make_unique<QApplication>(argc, argv);
    QCoreApplication::installTranslator(&aTranslator);
    QCoreApplication::setAttribute(Qt::AA_DisableWindowContextHelpButton);
    return app;
}

int ignoreXError(Display*, XErrorEvent*)
{
    return 0;
}

// The application object of a role that shows no window (the host service, the work process): no platform
// plugin, no connection to the display of its own, no threads of its own; a refusal box brings its own widget
// application. Such a role still needs its display, as a widget application would: without it there is no
// application object (null) and the role ends. Xlib is set up as the platform plugin would set it up, for the
// threads of the work process that reach the display through connections of their own: threads on, and X errors
// outside the capture's own trap ignored instead of ending the process.
std::unique_ptr<QCoreApplication> buildWindowlessApplication(int& argc, char** argv, QTranslator& aTranslator)
{
    XInitThreads();
    XSetErrorHandler(ignoreXError);
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        qWarning("Cannot open the display \"%s\".", XDisplayName(nullptr));
        return nullptr;
    }
    XCloseDisplay(display);
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::installTranslator(&aTranslator);
    QCoreApplication::setAttribute(Qt::AA_DisableWindowContextHelpButton);
    return app;
}

int runSettings(int& argc, char** argv, QTranslator& aTranslator, TMarkerGuard& aGuard)
{
    TQuitOnSignal quitOnSignal;
    const QString name = TAppInstanceThread::userMarkerName(TAppInstanceThread::Mutex_QOV_User_Config);
    if (!takeMarkerOrRefuse(argc, argv, aGuard, name, nullptr))
        return 0;
    TGlobalHost::fIsAgent = true;
    TGlobalHost::fIsConfig = true;
    const auto app = buildApplication(argc, argv, aTranslator);
    quitOnSignal.attach();
    const auto window = std::make_unique<TfmSettings>();
    window->show();
    return app->exec();
}

int runTray(int& argc, char** argv, QTranslator& aTranslator, const QString& aIpcKey)
{
    TQuitOnSignal quitOnSignal;
    const auto app = buildApplication(argc, argv, aTranslator);
    quitOnSignal.attach();
    QApplication::setQuitOnLastWindowClosed(false);
    TGlobalHost::fIsAgent = true;
    const auto module = std::make_unique<THostTrayModule>();
    module->setIpcKey(aIpcKey);
    module->init();
    return app->exec();
}

int runWork(int& argc, char** argv, QTranslator& aTranslator, const QString& aIpcId)
{
    // The host ends a work process by a signal: its normal end then gives back what its input replay holds.
    TQuitOnSignal quitOnSignal;
    const auto app = buildWindowlessApplication(argc, argv, aTranslator);
    if (!app)
        return 1;
    quitOnSignal.attach();
    TGlobalHost::fIsAgent = true;
    const auto module = std::make_unique<THostWorkModule>();
    module->setIpcId(aIpcId);
    module->init();
    return app->exec();
}

int runHostService(int& argc, char** argv, QTranslator& aTranslator, TMarkerGuard& aGuard)
{
    TQuitOnSignal quitOnSignal;
    const QString userName = TAppInstanceThread::userMarkerName(TAppInstanceThread::Mutex_QOV_User_Agent);
    if (!takeMarkerOrRefuse(argc, argv, aGuard, userName, TextAlreadyRunning))
        return 0;
    const QString globalName = TAppInstanceThread::correctMutexName(TAppInstanceThread::Mutex_QOV_Global_Host_Agent);
    if (!takeMarkerOrRefuse(argc, argv, aGuard, globalName, TextHostOrAgentRunning))
        return 0;
    // Before anything listens or is started: the one folder of this host's endpoints and its processes' (the
    // markers' threads read no environment). It goes after the module, once every link has ended.
    const THostLinkFolder linkFolder;
    const auto app = buildWindowlessApplication(argc, argv, aTranslator);
    if (!app)
        return 1;
    TGlobalHost::fIsAgent = true;
    quitOnSignal.attach();
    const auto module = std::make_unique<THostModule>();
    module->init();
    return app->exec();
}

} // namespace

TCommandLineProcessor::TRoleChoice TCommandLineProcessor::chooseRole(const QStringList& aArguments)
{
    const QCommandLineOption config(QStringLiteral("config"), QStringLiteral("open config"));
    const QCommandLineOption tray(QStringLiteral("tray"), QStringLiteral("tray icon"));
    const QCommandLineOption work(QStringLiteral("work"), QStringLiteral("Work connection"));
    const QCommandLineOption ipc(QStringLiteral("ipc"), QStringLiteral("IPC ID"), QStringLiteral("ipc"));
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption(config);
    parser.addOption(tray);
    parser.addOption(work);
    parser.addOption(ipc);
    // Options that are not declared and stray arguments are ignored, so the result is not examined.
    const bool parsed = parser.parse(aArguments);
    Q_UNUSED(parsed);

    TRoleChoice choice;
    choice.ipc = parser.value(ipc);
    if (parser.isSet(config))
        choice.role = TRole::Settings;
    else if (parser.isSet(tray))
        choice.role = TRole::Tray;
    else if (parser.isSet(work))
        choice.role = TRole::Work;
    return choice;
}

int TCommandLineProcessor::mainProcess(int argc, char** argv)
{
    // Before anything else opens a descriptor: the parent's ready-notice pipe, if it handed one down.
    TChildProcessBase::takeReadyNotice();
    QCoreApplication::setApplicationName(GlobalConst::AppNameHost);
    {
        TVersion* own = TVersion::current();
        QMutexLocker lock(own->mutex());
        own->kind = 1;
        own->module = 2;
    }
    QTranslator translator;
    const bool loaded = translator.load(QStringLiteral(":/i18n/qov/host_qov_en.qm"));
    Q_UNUSED(loaded);
    TMarkerGuard guard;

    fArgumentList.clear();
    for (int i = 0; i < argc; ++i)
        fArgumentList.append(QString::fromLocal8Bit(argv[i]));

    const TRoleChoice choice = chooseRole(fArgumentList);
    switch (choice.role) {
    case TRole::Settings:
        return runSettings(argc, argv, translator, guard);
    case TRole::Tray:
        return runTray(argc, argv, translator, choice.ipc);
    case TRole::Work:
        return runWork(argc, argv, translator, choice.ipc);
    case TRole::HostService:
        break;
    }
    return runHostService(argc, argv, translator, guard);
}
