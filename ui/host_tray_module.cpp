// THostTrayModule: the tray process's options paths, panel, tray-link server and instance watch.
#include "host_tray_module.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutexLocker>

#include "common_utils.h"
#include "global_const.h"
#include "global_host.h"
#include "host_opt.h"
#include "instance_watch.h"
#include "ipc_channel.h"
#include "ipc_server.h"
#include "my_message.h"
#include "notification_panel.h"
#include "opt_base.h"
#include "tray_link_wire.h"

namespace {
// A window title reads "[*]" as the place of a modified mark; a doubled one shows as written.
const QString TitleMark = QStringLiteral("[*]");
}

THostTrayModule::THostTrayModule(QObject* aParent)
    : QObject(aParent)
{
}

THostTrayModule::~THostTrayModule()
{
    // The watch first: while it probes it holds the markers of others, and the last one to let go of a marker
    // is the one that removes it.
    fWatch.reset();
    // A panel still open holds this module's tray link, and its settings link must end before the process does.
    delete fPanel.data();
    if (fIpcServer)
        fIpcServer->close();
    fIpcKey.clear();
    fIpcManager.closeAllChannelsAndWait();
    fLinks.freeAll();
}

void THostTrayModule::init()
{
    TGlobalHost::locateOptionsFile();
    // The link is served before the panel is built, so that the host's first try finds it however long the
    // panel takes; connections are taken once the event loop runs.
    initIPC(fIpcKey);
    fPanel = new TNotificationPanel(fIpcManager);
    connect(fPanel, &TNotificationPanel::closedWithoutHost, QCoreApplication::instance(), &QCoreApplication::quit,
            Qt::QueuedConnection);
    fPanel->show();
    startInstanceControlThread();
}

bool THostTrayModule::initIPC(QString aKey)
{
    if (fIpcServer)
        return false;
    fIpcServer = new TIpcServer(this);
    connect(fIpcServer, &TIpcServer::processNewConnection, this, &THostTrayModule::newIpcConnectionHandler,
            Qt::DirectConnection);
    connect(&fIpcManager, &TIpcManager::process, &fIpcManager, &TIpcManager::defProcessXmlMsgServer,
            Qt::DirectConnection);
    connect(&fIpcManager, &TIpcManager::processXmlMsg, this, &THostTrayModule::processXmlMsg, Qt::DirectConnection);
    return fIpcServer->listen(TCommonUtils::ipcEndpointName(aKey));
}

TNotificationPanel* THostTrayModule::panel() const
{
    return fPanel;
}

bool THostTrayModule::isListening() const
{
    return fIpcServer && fIpcServer->isListening();
}

void THostTrayModule::newIpcConnectionHandler(quintptr aSocketDescriptor)
{
    fLinks.adopt(static_cast<qintptr>(aSocketDescriptor),
                 [this](TIpcChannel& aChannel) { disconnectChannelHandler(aChannel); });
}

void THostTrayModule::disconnectChannelHandler(TIpcChannel& aChannel)
{
    fIpcManager.removeChannel(&aChannel);
}

void THostTrayModule::startInstanceControlThread()
{
    if (fWatch)
        return;
    fWatch = std::make_unique<TInstanceWatch>();
    fWatch->start();
}

void THostTrayModule::processXmlMsg(TIpcChannel&, int aMsgCode, QByteArray& aMsgData)
{
    switch (aMsgCode) {
    case TrayLinkWire::CodeTitle: {
        TMyMessage message;
        message.unSerialize(aMsgData);
        const QString title = message.string_param;
        // Windows belong to the GUI thread; a call still queued when the module goes is dropped with it.
        QMetaObject::invokeMethod(this, [this, title] { setPanelTitle(title); }, Qt::QueuedConnection);
        break;
    }
    case TrayLinkWire::CodeQuit:
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
        break;
    default:
        break;
    }
}

void THostTrayModule::setPanelTitle(const QString& aTitle)
{
    // Once the panel has closed there is no window to name.
    if (!fPanel)
        return;
    QString title = aTitle;
    fPanel->setWindowTitle(title.replace(TitleMark, TitleMark + TitleMark));
}
